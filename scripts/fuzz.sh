#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz (clang, under AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a short time from its committed seeds, several at once. A crash, leak, undefined behaviour,
# time-out or memory blow-up in any of them fails the run; the input that caused it is kept in
# <build>/fuzz-findings/ and the end of that program's log is printed. The programs of tests/fuzz/juce read
# through the framework, which the fuzz build compiles in under the same sanitizers.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 25 seconds for every target)
#
# QUILLMORA_FUZZ_BUILD names the build folder (default build/fuzz) and QUILLMORA_FUZZ_JOBS the number of
# programs run at once (default: the number of processors). Each program starts by running all its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
[ $# -gt 0 ] && shift
build=${QUILLMORA_FUZZ_BUILD:-build/fuzz}
jobs=${QUILLMORA_FUZZ_JOBS:-$(nproc)}

# Largest input each program is given (bytes), sized to what its parser meets: bank folders hold small WAVs,
# a frame image a hundred frames, a chord list one line, a choir file a few kilobytes.
declare -A max_len=(
  [WavReader]=16384 [JsonReader]=16384 [BankFolder]=65536 [UnitBankImport]=65536 [BankDiscovery]=65536
  [TimelineText]=16384 [FrameImage]=7200 [Lyrics]=4096 [ChordList]=1024 [TimelinePerformance]=8192
  [WeightFile]=65536 [VocalFile]=65536 [UserChoirFile]=32768 [SavedState]=16384
)

# The slowest programs (an arrangement or a bank load per input) get twice the time; they start first, so
# with eight or more at once the whole run still takes about twice SECONDS.
declare -A time_factor=([TimelinePerformance]=2 [BankDiscovery]=2 [BankFolder]=2)

# Seconds one input may take before it counts as a hang. A vocal file may hold 3 minutes at 384 kHz, and a FLAC
# file of a few kilobytes can describe that much silence: up to about 25 s of reading under the sanitizers.
declare -A input_timeout=([VocalFile]=60)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-Werror \
  -DQUILLMORA_WITH_JUCE=ON -DQUILLMORA_FUZZ=ON -DQUILLMORA_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "${!time_factor[@]}"; do targets+=("$t"); done
  for src in tests/fuzz/*.cpp tests/fuzz/juce/*.cpp; do
    t=$(basename "$src" .cpp)
    [ -z "${time_factor[$t]:-}" ] && targets+=("$t")
  done
fi
programs=()
for t in "${targets[@]}"; do programs+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${programs[@]}"

work="$build/fuzz-run"
findings="$build/fuzz-findings"
rm -rf "$work" "$findings"
mkdir -p "$work/tmp" "$findings"

run_one() {
  local t=$1
  # An input may take 10 s unless its program is given more (a hang otherwise), 2 GB in all and 512 MB in one
  # allocation.
  local args=(-max_total_time=$((seconds * ${time_factor[$t]:-1})) -max_len="${max_len[$t]:-16384}"
              -timeout="${input_timeout[$t]:-10}" -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1
              -artifact_prefix="$findings/$t-")
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="tests/fuzz/$t.dict")
  mkdir -p "$work/corpus/$t"
  # New inputs go to the scratch corpus; the committed seeds are only read.
  TMPDIR="$work/tmp" ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
    "$build/tests/fuzz/fuzz_$t" "${args[@]}" "$work/corpus/$t" "tests/fuzz/seeds/$t" >"$work/$t.log" 2>&1
}

echo "Fuzzing ${#targets[@]} programs for ${seconds} s each (the slowest twice that), ${jobs} at once."
declare -A pid_of
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "  $t: clean, $runs inputs"
  else
    failed+=("$t")
    echo "  $t: FINDING"
  fi
done
rm -rf "$work/tmp"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "==== $t (log $work/$t.log) ===="
    summary=$(grep -E 'ERROR:|runtime error|SUMMARY|fuzz check failed|Test unit written|#[0-9]+ 0x' "$work/$t.log" || true)
    if [ -n "$summary" ]; then echo "$summary" | head -n 40; else tail -n 20 "$work/$t.log"; fi
  done
  echo "Fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "Fuzzing found nothing."
