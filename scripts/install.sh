#!/usr/bin/env bash
# Installs what building and running pemux needs on a Debian machine (run as
# root), builds the module into .venv (with the service, `pemux-service`) and
# runs an example solve in-process. The build is kept in build/wheel-X.Y/ and
# redone only when the sources change (scripts/one_build.sh).
#   bash scripts/install.sh            # all of it
#   bash scripts/install.sh --deps     # system packages and .venv only
#   bash scripts/install.sh --build    # system packages, .venv and the build
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/one_build.sh

# A source build: a C++20 compiler, CMake, and the libcurl and zlib headers.
bash scripts/apt_install.sh \
  g++ make cmake ninja-build pkg-config \
  python3 python3-dev python3-venv \
  libcurl4-openssl-dev zlib1g-dev ca-certificates

if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv"
  python3 -m venv .venv
fi

[ "${1:-}" = "--deps" ] && exit 0

install_build .venv/bin/python
[ "${1:-}" = "--build" ] && exit 0

echo "== example solve (in-process): subset sums of [3, 5, 7, 11]"
PEMU_KILLSWITCH=1 .venv/bin/python - <<'PY'
import pemux
words = pemux.complete_subset_sum([3, 5, 7, 11])
sums = [s for s in range(64 * len(words)) if pemux.subset_sum_result_check(words, s)]
print("pemux", pemux.__version__)
print("result words:", words)
print("reachable sums:", sums)
PY
