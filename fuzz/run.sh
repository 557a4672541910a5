#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ and runs each for a while on a scratch copy of
# its seeds; exits 1 when any target finds a crash, a hang, a leak or an out-of-memory.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default: 15 seconds, every target)
#
# Environment:
#   FUZZ_PARALLEL      targets run at once (default 2)
#   FUZZ_BUILD_JOBS    parallel compile jobs (default: the number of cores)
#   FUZZ_WORK          scratch folder for corpora, logs and found inputs (default: a new
#                      temporary folder). The repository is never written to.
#   FUZZ_NO_BUILD=1    run the targets already built
#   FUZZ_TIMEOUT       seconds one input may take before it counts as a hang (default 10:
#                      every input runs in well under a second, but a busy machine
#                      can stretch one many times over)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-15}
shift || true
all_targets=(template pos link image render cli preview config address)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
parallel=${FUZZ_PARALLEL:-2}
build=build-fuzz

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps
  scripts/configure "$build" -DCMAKE_BUILD_TYPE=Debug -DKELVANTO_FUZZ=ON -DKELVANTO_TESTS=OFF -DKELVANTO_BENCH=OFF
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target kelvanto_fuzz_targets
fi

work=${FUZZ_WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kelvanto-fuzz.XXXXXX)
  remove_work_if_clean=1
fi
mkdir -p "$work"
echo "fuzz: $seconds s per target, $parallel at a time, scratch folder $work"

# Per target: the longest input, the dictionary and the seed files.
max_len_of() {
  case $1 in
    image) echo 16384 ;;
    cli) echo 1024 ;;
    address) echo 160 ;;  # a socket address and two bytes
    # Rendering is the slowest path; long templates only add more of the same blocks.
    *) echo 4096 ;;
  esac
}
dict_of() {
  case $1 in
    render|preview) echo fuzz/dict/template.dict ;;
    *) echo "fuzz/dict/$1.dict" ;;
  esac
}
seeds_of() {
  case $1 in
    template) echo fuzz/corpus/template/* ;;
    pos) echo examples/*.pos fuzz/corpus/pos/* ;;
    link) echo fuzz/corpus/link/* ;;
    image) echo tests/fixtures/images/*.* examples/*.png fuzz/corpus/image/* ;;
    render) echo examples/*.pos fuzz/corpus/pos/* fuzz/corpus/template/* ;;
    cli) echo fuzz/corpus/cli/* ;;
    preview) echo fuzz/corpus/preview/* fuzz/corpus/template/* ;;
    config) echo fuzz/corpus/config/* ;;
    address) echo fuzz/corpus/address/* ;;
  esac
}

run_one() {
  local t=$1
  local corpus="$work/corpus/$t" artifacts="$work/artifacts/$t/" log="$work/$t.log"
  mkdir -p "$corpus" "$artifacts"
  # shellcheck disable=SC2046
  cp $(seeds_of "$t") "$corpus/"
  rm -f "$corpus"/*.sh
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$root/$build/fuzz/fuzz_$t" "$corpus" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="${FUZZ_TIMEOUT:-10}" -max_len="$(max_len_of "$t")" \
    -dict="$root/$(dict_of "$t")" -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$log" 2>&1 || rc=$?
  echo "$rc" >"$work/$t.rc"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$work/$t.rc")
  log="$work/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  if [ "$rc" = 0 ]; then
    echo "fuzz_$t: ok, ${execs:-?} executions, $last"
  else
    failed=1
    echo "fuzz_$t: FAILED (exit $rc) after ${execs:-?} executions; log $log, inputs in $work/artifacts/$t/"
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error|Test unit written|^Base64' "$log" | head -20 | sed 's/^/  /'
  fi
done
if [ "$failed" = 0 ] && [ "${remove_work_if_clean:-0}" = 1 ] && ! ls "$work"/artifacts/*/* >/dev/null 2>&1; then
  rm -rf "$work"
fi
exit "$failed"
