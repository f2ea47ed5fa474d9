#!/usr/bin/env bash
# Builds the engine tests, and the studio's guide-thread and worker-pool tests, under ThreadSanitizer and runs
# them: the hand-overs between control threads and the audio thread, and the studio's threads, must be free of
# data races. Then the same for the stage's painting threads, with JUCE built in. Needs what scripts/setup.sh
# installs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${QUILLMORA_JOBS:-$(nproc)}

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMORA_WITH_JUCE=OFF -DQUILLMORA_TSAN=ON -DQUILLMORA_BUILD_BENCH=OFF

mapfile -t targets < <(cmake --build build/tsan --target help | sed -n -e 's/^\(test_engine_[A-Za-z0-9_]*\):.*/\1/p' \
  -e 's/^\(test_studio_\(GuideRender\|StudioWorkers\|StudioStreamingPlayback\)Test\):.*/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "No engine tests to build." >&2
  exit 1
fi
cmake --build build/tsan -j "$jobs" --target "${targets[@]}"

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R '^(engine\.|studio\.(GuideRender|StudioWorkers|StudioStreamingPlayback)Test$)'

echo "Engine tests passed under ThreadSanitizer."

# A large stage frame painted in bands on several threads (and its glow layer with them), on a virtual display.
cmake -S . -B build/tsan-ui -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMORA_TSAN=ON -DQUILLMORA_BUILD_BENCH=OFF
cmake --build build/tsan-ui -j "$jobs" --target test_ui_StagePaintTest
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  xvfb-run -a build/tsan-ui/tests/test_ui_StagePaintTest --gtest_filter='StagePaint.Bands*'

echo "The stage's painting threads passed under ThreadSanitizer."
