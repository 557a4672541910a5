#!/usr/bin/env bash
# Installs what is missing, builds kelvanto (Release) into build/ and runs kelvanto-bin with the given arguments.
# On an up-to-date build it adds no output of its own: build lines appear only when something is rebuilt or fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELVANTO_TESTS=OFF -DKELVANTO_BENCH=ON >/dev/null
fi
# A build with nothing to do prints only its "Built target" lines; those are dropped.
cmake --build build -j"$(nproc)" 2>&1 |
  { grep -v -E '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies of target ' >&2 || true; }
exec build/kelvanto-bin "$@"
