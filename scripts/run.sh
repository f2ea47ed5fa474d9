#!/usr/bin/env bash
# Installs what is needed, builds, and starts the standalone application, the main job (see the README).
#
#   bash scripts/run.sh                 opens the application's window on this desktop with its sound card (the
#                                       device chosen under Options, Audio/MIDI Settings; the system default the
#                                       first time)
#   bash scripts/run.sh --headless      for a machine without a desktop or a sound card: the application runs on
#                                       a virtual display (Xvfb) with a dummy JACK server at 48 kHz, both of this
#                                       run alone and stopped again when it ends (Ctrl-C)
#   bash scripts/run.sh tool [ARGS...]  the command-line tool instead (help lists its commands)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target quillmora quillmora-tool quillmora_studio_voices
# The STUDIO voice files the build makes go to the user's Voices folder unless the user has voices there.
bash scripts/install-studio-voices.sh build/release/voices

if [ "${1:-}" = "tool" ]; then
  shift
  cd build/release
  exec ./app/quillmora-tool "$@"
fi

app="$PWD/build/release/app/quillmora"
if [ "${1:-}" != "--headless" ]; then
  exec "$app" "$@"
fi
shift

for program in Xvfb jackd jack_wait; do
  command -v "$program" >/dev/null 2>&1 || { echo "$program is missing: install jackd2 and xvfb" >&2; exit 1; }
done
# The display and the server run in sessions of their own, so that Ctrl-C reaches only the application, which
# then quits while both are still there; they are stopped after it, by their process ids.
pids=()
app_pid=""
stop() {
  if [ -n "$app_pid" ] && kill -INT "$app_pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null || true
  done
}
trap stop EXIT

display_file=$(mktemp)
setsid Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.2; done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
rm -f "$display_file"

export JACK_DEFAULT_SERVER="quillmora-$$"
export JACK_NO_START_SERVER=1
setsid jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 512 >/dev/null 2>&1 &
pids+=($!)
timeout 15 jack_wait -w -t 10 >/dev/null || { echo "the dummy JACK server did not start" >&2; exit 1; }

echo "Running headless on display $DISPLAY with the JACK server $JACK_DEFAULT_SERVER; Ctrl-C stops it."
"$app" "$@" &
app_pid=$!
wait "$app_pid" || true
app_pid=""
