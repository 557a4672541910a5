#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-test/ and runs them all.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
scripts/configure build-test -DCMAKE_BUILD_TYPE=Debug -DKELVANTO_SANITIZE=ON -DKELVANTO_TESTS=ON -DKELVANTO_BENCH=OFF
cmake --build build-test -j"$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
