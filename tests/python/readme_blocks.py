"""The code blocks of README.md and of the documentation under docs/ that
the tests run: each follows a line `<!-- tested: NAME -->`, and no name is
used twice."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").rglob("*.md"))]
BLOCK_RE = re.compile(r"^<!-- tested: (\S+) -->\n```(\w+)\n(.*?)^```$", re.M | re.S)


def marked_blocks(language="python"):
    """{name: (page, code)} of the marked blocks in that language."""
    blocks = {}
    for page in PAGES:
        for name, lang, code in BLOCK_RE.findall(page.read_text(encoding="utf-8")):
            assert name not in blocks, f"two blocks marked 'tested: {name}'"
            if lang == language:
                blocks[name] = (page.relative_to(ROOT), code)
    return blocks


def readme_blocks():
    return {name: code for name, (_, code) in marked_blocks().items()}


def readme_block(name):
    blocks = readme_blocks()
    assert name in blocks, f"no page has a block marked 'tested: {name}'"
    return blocks[name]
