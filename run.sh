#!/usr/bin/env bash
# Installs what is missing, builds kelvanto (Release) into build/ and runs kelvanto-bin with the given arguments.
# On an up-to-date build it adds no output of its own: build lines appear only when something is rebuilt or fails.
set -euo pipefail
case $0 in */*) cd "${0%/*}" ;; esac  # no dirname, no nproc: each process here costs time
scripts/install-deps
# Only a folder without Ninja's build file is configured here; later changes to the
# CMake files are picked up by Ninja itself.
if [ ! -f build/build.ninja ]; then
  scripts/configure build -DCMAKE_BUILD_TYPE=Release -DKELVANTO_TESTS=OFF -DKELVANTO_BENCH=ON
fi
# Build output goes to standard error, so that standard output is the program's alone.
# A build with nothing to do says only that, or that it looked for new source
# files; those lines are dropped.
ninja -C build 2>&1 |
  { grep --line-buffered -v -x -e "ninja: Entering directory \`build'" -e 'ninja: no work to do.' \
      -e '\[[0-9]*/[0-9]*\] Re-checking globbed directories\.\.\.' >&2 || true; }
# The program's place in the build tree, as CMake wrote it down.
read -r program <build/kelvanto-bin.path
exec "$program" "$@"
