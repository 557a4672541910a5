#!/usr/bin/env bash
# Installs what is missing, builds kelvanto (Release) into build/ and runs kelvanto-bin with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELVANTO_TESTS=OFF -DKELVANTO_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >&2
exec build/kelvanto-bin "$@"
