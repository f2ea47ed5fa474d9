#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: once in an optimised build with JUCE, once
# more for the plain C++ libraries under AddressSanitizer and UndefinedBehaviorSanitizer, then the plain
# libraries with clang, optimised and under both sanitizers, the engine's tests and the stage's painting threads
# under ThreadSanitizer, and finally each fuzz program for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
# One virtual display for every test of the editor, so that none falls back to a display another test starts
# and stops.
xvfb-run -a -s "-screen 0 1280x900x24" ctest --test-dir build/release --output-on-failure -j "$jobs"
# The main job started the README's way (run.sh --headless, with its own display and JACK server) from the demo
# vocal to the exported choir and stopped with Ctrl-C; after the release tests, as run.sh builds build/release
# itself. Its screenshots go to build/release/headless_run.
bash tests/app/headless_run_test.sh build/release/headless_run || [ $? -eq 77 ]

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMORA_WITH_JUCE=OFF -DQUILLMORA_SANITIZE=ON -DQUILLMORA_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The product is built with clang on other platforms: the plain libraries must compile there without a warning.
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-Werror)
cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" \
  -DQUILLMORA_WITH_JUCE=OFF -DQUILLMORA_BUILD_BENCH=OFF
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs"

cmake -S . -B build/clang-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" \
  -DQUILLMORA_WITH_JUCE=OFF -DQUILLMORA_SANITIZE=ON -DQUILLMORA_BUILD_BENCH=OFF
cmake --build build/clang-sanitize -j "$jobs"
ctest --test-dir build/clang-sanitize --output-on-failure -j "$jobs"

# The engine's hand-overs between control threads and the audio thread, and the stage's painting threads, under
# ThreadSanitizer.
bash scripts/tsan.sh

bash scripts/fuzz.sh 25

echo "All tests passed."
