#!/usr/bin/env bash
# Installs what is needed, builds, and starts the standalone application, the main job (see the README).
#
#   bash scripts/run.sh                 on a desktop (DISPLAY or WAYLAND_DISPLAY set): opens the application's
#                                       window with its sound card (the device chosen under Options, Audio/MIDI
#                                       Settings; the system default the first time)
#                                       without a desktop: runs headless (below) from the vocal to the exported
#                                       stems and ends by itself: exit code 0 once the stems are written, else 1
#                                       with the reason. The vocal is the file QUILLMORA_AUTOLOAD_FILE names, or
#                                       the built-in demo vocal when it names none
#   bash scripts/run.sh --headless      for poking at the running application on a machine without a desktop or a
#                                       sound card: it runs on a virtual display (Xvfb) with a dummy JACK server
#                                       at 48 kHz, both of this run alone, tells its progress on the terminal and
#                                       stays up until Ctrl-C, which stops the display and the server too
#   bash scripts/run.sh tool [ARGS...]  the command-line tool instead (help lists its commands)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=window
case "${1:-}" in
tool) mode=tool ;;
--headless) mode=stay ;;
*) if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then mode=finish; fi ;;
esac

# A named vocal that cannot be read is said before the long set-up, not after it.
if [ "$mode" = finish ] && [ -n "${QUILLMORA_AUTOLOAD_FILE:-}" ] && [ ! -f "$QUILLMORA_AUTOLOAD_FILE" ]; then
  echo "QUILLMORA_AUTOLOAD_FILE names no file: $QUILLMORA_AUTOLOAD_FILE" >&2
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target quillmora quillmora-tool quillmora_studio_voices
# The STUDIO voice files the build makes go to the user's Voices folder unless the user has voices there.
bash scripts/install-studio-voices.sh build/release/voices

app="$PWD/build/release/app/quillmora"
case "$mode" in
tool)
  shift
  cd build/release
  exec ./app/quillmora-tool "$@"
  ;;
window) exec "$app" "$@" ;;
stay)
  shift
  export QUILLMORA_PROGRESS=1
  ;;
finish)
  echo "No display here (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless until the stems are exported."
  if [ -n "${QUILLMORA_AUTOLOAD_FILE:-}" ]; then
    echo "The vocal: $QUILLMORA_AUTOLOAD_FILE"
  else
    echo "The vocal: the built-in demo vocal (name a file of your own with QUILLMORA_AUTOLOAD_FILE=PATH)."
    export QUILLMORA_AUTOLOAD_DEMO=1
  fi
  export QUILLMORA_QUIT_WHEN_EXPORTED=1 QUILLMORA_PROGRESS=1
  ;;
esac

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
# The server's shared memory holds a buffer of the largest period for every port it may have, and every client
# maps it: at the default of 2048 ports that is some 100 MB resident in the application. This run's few clients
# need far fewer.
setsid jackd -n "$JACK_DEFAULT_SERVER" --no-realtime --port-max 256 -d dummy -r 48000 -p 512 >/dev/null 2>&1 &
pids+=($!)
timeout 15 jack_wait -w -t 10 >/dev/null 2>&1 || { echo "the dummy JACK server did not start" >&2; exit 1; }

if [ "$mode" = finish ]; then
  echo "Running headless on display $DISPLAY with the JACK server $JACK_DEFAULT_SERVER; it ends once the stems are written (Ctrl-C stops it sooner)."
else
  echo "Running headless on display $DISPLAY with the JACK server $JACK_DEFAULT_SERVER; Ctrl-C stops it."
fi
"$app" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$mode" = finish ] || exit 0
exit "$status"
