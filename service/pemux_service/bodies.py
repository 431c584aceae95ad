"""Submit bodies: read at no less than a floor rate, never decompressed, and
parsed, summed, hashed and stored away from the event loop when large.

A large body parsed in a thread would still hold the interpreter lock for
the whole parse, so it goes to a process of its own, which also writes the
problem's stored form to a file; what comes back is a small
store.StagedProblem (count, sum, digest, file), never the values.
"""

import asyncio
import concurrent.futures
import multiprocessing
import os

from . import protocol, subset_route
from .store import stage_values, unlink_quietly, write_temp
from .workers import die_with_parent

# Up to this size a body is parsed on the loop: 64 K one-digit values are
# parsed, sorted, hashed and packed in about 10 ms.
SMALL_BODY = 1 << 17
PARSERS = 2  # processes that parse large bodies
SPOOL_WRITE = 1 << 20  # a large body goes to its file in pieces of this size
COMPRESSED = ("Compressed request bodies are not taken: send the JSON array "
              "without Content-Encoding")
TOO_SLOW = "Request body too slow"

_pool = None


class BodyRefused(Exception):
    def __init__(self, status, text, outcome):
        super().__init__(text)
        self.status = status
        self.text = text
        self.outcome = outcome


def too_large(max_body):
    return BodyRefused(413, f"Request body too large: this service takes at most "
                            f"{max_body} bytes", "too_large")


class Spooled:
    """A large body, written to a temporary file of a folder as it comes in
    (never joined in memory: a copy of 60 MB holds the interpreter lock
    long enough to stall the loop), for a parsing process to read."""

    def __init__(self, folder):
        self.path, self.size = write_temp(folder, ())
        self._pending, self._held = [], 0

    def __len__(self):
        return self.size

    async def add(self, chunk, loop, flush=False):
        self.size += len(chunk)
        self._pending.append(chunk)
        self._held += len(chunk)
        if self._held >= SPOOL_WRITE or (flush and self._pending):
            data = b"".join(self._pending)
            self._pending, self._held = [], 0
            await loop.run_in_executor(None, _append, self.path, data)

    def discard(self):
        unlink_quietly(self.path)


def _append(path, data):
    with open(path, "ab") as f:
        f.write(data)


async def read_body(request, max_body, min_rate, grace_s, folder=None):
    """The whole body (bytes, or past SMALL_BODY with folder a Spooled), or
    BodyRefused. After grace_s, the body must have come at min_rate bytes
    per second on average (0: no floor)."""
    encoding = request.headers.get("Content-Encoding", "").strip().lower()
    if encoding not in ("", "identity"):
        # The limit is on what the client sends; a small compressed body
        # can stand for any number of values.
        raise BodyRefused(415, COMPRESSED, "compressed")
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    chunks, size, spool = [], 0, None
    try:
        while True:
            timeout = None
            if min_rate:
                timeout = t0 + grace_s + size / min_rate - loop.time()
                if timeout <= 0:
                    raise BodyRefused(408, TOO_SLOW, "too_slow")
            try:
                chunk = await asyncio.wait_for(request.content.readany(), timeout)
            except TimeoutError:
                raise BodyRefused(408, TOO_SLOW, "too_slow") from None
            if not chunk:
                if spool is None:
                    return b"".join(chunks)
                await spool.add(b"", loop, flush=True)
                return spool
            size += len(chunk)
            if size > max_body:
                raise too_large(max_body)
            if spool is not None:
                await spool.add(chunk, loop)
                continue
            chunks.append(chunk)
            if size > SMALL_BODY and folder is not None:
                spool = await loop.run_in_executor(None, Spooled, folder)
                for held in chunks:
                    await spool.add(held, loop)
                chunks = []
    except BaseException:
        if spool is not None:
            spool.discard()
        raise


def _stage(body, folder=None):
    values = protocol.parse_problem(body)
    del body
    return None if values is None else stage_values(values, folder)


def _read_spooled(path, then, *args):
    """then(the body, *args), in a parsing process; the body's file goes."""
    try:
        with open(path, "rb") as f:
            body = f.read()
    finally:
        unlink_quietly(path)
    return then(body, *args)


def _start_parser(parent):
    die_with_parent(parent)
    # Parsing is bulk work: the loop's answers and the solvers come first.
    os.nice(5)


def _parser_pool():
    global _pool
    if _pool is None:
        # Parsers that outlived a killed service would hold the resource
        # tracker up too.
        _pool = concurrent.futures.ProcessPoolExecutor(
            max_workers=PARSERS, mp_context=multiprocessing.get_context("spawn"),
            initializer=_start_parser, initargs=(os.getpid(),))
    return _pool


async def _in_pool(fn, *args):
    try:
        return await asyncio.get_running_loop().run_in_executor(_parser_pool(), fn, *args)
    except concurrent.futures.process.BrokenProcessPool:
        global _pool
        _pool = None  # a fresh pool for the next body
        raise


async def _parse_away(body, fn, *args):
    """fn(body, *args) in a parsing process; a Spooled body's file goes."""
    if not isinstance(body, Spooled):
        return await _in_pool(fn, body, *args)
    try:
        return await _in_pool(_read_spooled, body.path, fn, *args)
    finally:
        body.discard()  # gone already, unless the process was lost


async def parse(body, folder):
    """The store.StagedProblem of a submit body, or None when it is not a
    JSON array of integers in 0 .. 2**64 - 1. A large body's problem is
    left in a file of folder."""
    if len(body) <= SMALL_BODY:
        return _stage(body)
    return await _parse_away(body, _stage, folder)


async def parse_subset(body):
    """The subset_route.SubsetProblem of a body, read away from the loop
    when large, or None when it is not one."""
    if len(body) <= SMALL_BODY:
        return subset_route.read_problem(body)
    return await _parse_away(body, subset_route.read_problem)


def shutdown():
    global _pool
    if _pool is not None:
        _pool.shutdown(wait=False, cancel_futures=True)
        _pool = None
