#!/usr/bin/env bash
# The standalone application run for real, under a virtual X display, each time with a HOME of its own:
#   1. no audio device at all (no JACK server, no sound card): it starts, stays up and says so; a second copy
#      starts beside it; closing the window saves the settings file with the processor's state;
#   2. a dummy JACK server: with a device setup and a state already in its settings, it opens the JACK device,
#      clicks fed into its input come out of the choir output delayed by exactly the latency it reports (so the
#      audio ran through the processor), and closing the window saves the device setup and the state again;
#   3. the demo vocal autoloaded with the STUDIO voices installed: it is learned, rendered and exported as stems
#      under the Music folder while the window shows it.
# Screenshots of the windows go to the output folder. Skipped (exit 77) where the programs it needs are missing.
#
# Usage: standalone_test.sh APPLICATION CHECK-PROGRAM OUTPUT-FOLDER STUDIO-VOICE-FOLDER
set -uo pipefail

app=$1
check=$2
out=$3
voice_files=$4

skip() {
    echo "SKIPPED: $*"
    exit 77
}
for program in Xvfb jackd jack_wait jack_lsp jack_connect jack_metro jack_rec xdotool xwd convert; do
    command -v "$program" >/dev/null 2>&1 ||
        skip "$program is not installed (Debian packages xvfb, jackd2, xdotool, x11-apps and imagemagick)"
done

mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
    # Only what this script started, newest first, by process id.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    for log in "$work"/*.log; do
        [ -s "$log" ] && sed "s|^|  $(basename "$log"): |" "$log"
    done
    exit 1
}

# Polls a command for up to $1 seconds.
within() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $end ] && return 1
        sleep 0.2
    done
}

# The virtual display, on a free display number. -noreset keeps the window-manager atoms the check program
# makes: without a window manager nobody else makes them, and JUCE only looks them up.
Xvfb -displayfd 3 -noreset -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
within 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
"$check" atoms || fail "cannot reach the display $DISPLAY"

# A JACK server name of this run alone, so that no other server is seen and none is started by accident.
export JACK_DEFAULT_SERVER="quillmora-test-$$"
export JACK_NO_START_SERVER=1
unset QUILLMORA_AUTOLOAD_DEMO QUILLMORA_AUTOLOAD_FILE QUILLMORA_AUTOLOAD_BANK

settings_of() { echo "$1/.Tarnwell Pellavine/Tarnwell Pellavine.settings"; }

# start_app HOME LOG: starts a copy of the application; its process id lands in app_pid.
start_app() {
    env HOME="$1" QUILLMORA_STATUS_FILE="$1/status.txt" "$app" >"$2" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
}
window_of() { xdotool search --all --pid "$1" --name '^Tarnwell Pellavine$' 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_of "$1")" ]; }
# Running and not merely waiting to be reaped.
alive() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null)
    [ -n "$state" ] && [[ $state != Z* ]]
}
ended() { ! alive "$1"; }
# close_app PID: closes its window as a window manager's close button does and expects a clean exit.
close_app() {
    local pid=$1 window
    window=$(window_of "$pid")
    [ -n "$window" ] || fail "process $pid has no window to close"
    "$check" close "$window" || fail "cannot ask window $window to close"
    within 30 ended "$pid" || fail "the application (process $pid, window $window) did not quit after its window was closed: $(ps -o stat=,cmd= -p $pid)"
    wait "$pid"
    local status=$?
    [ $status -eq 0 ] || fail "the application exited with status $status"
}
screenshot() { xwd -root -silent | convert xwd:- "$out/$1" || fail "no screenshot $1"; echo "screenshot: $out/$1"; }

# --- 1. No audio device --------------------------------------------------------------------------------------
home1="$work/home-no-device"
mkdir -p "$home1"
start_app "$home1" "$work/no-device.log"
first=$app_pid
within 30 has_window "$first" || fail "no window without an audio device"
sleep 2
alive "$first" || fail "the application did not stay up without an audio device"
grep -q "No audio device is open" "$work/no-device.log" || fail "the application did not say that no device is open"
within 10 grep -q "^message=No audio device is open" "$home1/status.txt" ||
    fail "the status line does not say that no device is open"

# A second copy is not refused.
start_app "$home1" "$work/second-copy.log"
second=$app_pid
within 30 has_window "$second" || fail "a second copy did not open its window"
close_app "$second"
alive "$first" || fail "closing the second copy ended the first"

screenshot standalone-no-device.png
close_app "$first"
"$check" check-settings "$(settings_of "$home1")" || fail "the settings saved without a device are wrong"

# --- 2. A dummy JACK server ------------------------------------------------------------------------------------
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
pids+=($!)
timeout 15 jack_wait -w -t 10 >/dev/null 2>&1 || fail "the dummy JACK server did not start"

home2="$work/home-jack"
mkdir -p "$home2"
HOME="$home2" "$check" state "$work/state.bin" varied >/dev/null || fail "cannot make a saved state"
# As a user who chose the JACK device and switched the input on before.
HOME="$home2" "$check" seed-settings "$(settings_of "$home2")" "$work/state.bin" 0 JACK ||
    fail "cannot seed the settings"

start_app "$home2" "$work/jack.log"
jack=$app_pid
within 30 has_window "$jack" || fail "no window with the JACK device"
within 20 bash -c "jack_lsp | grep -q '^JUCEJack:out_1$'" || fail "the application opened no JACK ports"
within 10 bash -c "jack_lsp -c | grep -A3 '^JUCEJack:out_1$' | grep -q 'system:playback_1'" ||
    fail "the application's output is not connected to the device"

# Clicks into both inputs; the input and the choir output recorded side by side. The choir output carries the
# lead, late by the latency the processor reports at 48 kHz with 512-sample blocks: the 0.09 s lead delay
# (4320 samples) plus one engine block of 128.
metro="metro-$$"
jack_metro -n "$metro" -b 240 -f 440 -A 0.5 -D 50 >"$work/metro.log" 2>&1 &
pids+=($!)
within 10 bash -c "jack_lsp | grep -q '^$metro:240_bpm$'" || fail "the click source did not start"
jack_connect "$metro:240_bpm" JUCEJack:in_1 || fail "cannot connect the clicks to the input"
jack_connect "$metro:240_bpm" JUCEJack:in_2 || fail "cannot connect the clicks to the input"
timeout 30 jack_rec -f "$work/through.wav" -d 2 -b 32 "$metro:240_bpm" JUCEJack:out_1 >"$work/rec.log" 2>&1 ||
    fail "cannot record the output"
"$check" lag "$work/through.wav" 4448 || fail "the audio did not come through the processor"
alive "$jack" || fail "the application did not stay up with the JACK device"

screenshot standalone-jack.png
close_app "$jack"
"$check" check-settings "$(settings_of "$home2")" "$work/state.bin" JACK || fail "the settings saved with JACK are wrong"

# --- 3. From the demo vocal to the exported choir, in the window ----------------------------------------------
# As a user with the STUDIO voices installed whose first start learns the demo: the worker learns it, the studio
# renders the choir, the timer exports the stems once the engine plays the render, and the window shows it.
home3="$work/home-demo"
voices="$home3/.local/share/Tarnwell/Pellavine 2/Voices"
mkdir -p "$voices"
cp "$voice_files/content.qvw" "$voice_files/profiles.qvw" "$voices/" || fail "cannot install the STUDIO voices"
HOME="$home3" "$check" seed-settings "$(settings_of "$home3")" - 0 JACK || fail "cannot seed the settings"
env HOME="$home3" XDG_DATA_HOME="$home3/.local/share" XDG_CACHE_HOME="$home3/.cache" QUILLMORA_AUTOLOAD_DEMO=1 \
    QUILLMORA_STATUS_FILE="$home3/status.txt" "$app" >"$work/demo.log" 2>&1 &
demo=$!
pids+=("$demo")
within 30 has_window "$demo" || fail "no window for the demo"
within 120 grep -q "^studio=ready" "$home3/status.txt" || fail "the choir was not rendered: $(grep '^message=' "$home3/status.txt")"
screenshot standalone-demo-rendered.png
within 60 grep -q "^message=The choir is ready: drag it out" "$home3/status.txt" ||
    fail "the choir was not exported: $(grep '^message=' "$home3/status.txt")"
ls "$home3/Music"/*/*/*Full\ Choir*.wav >/dev/null 2>&1 || fail "no Full Choir stem under the Music folder"
sleep 1
screenshot standalone-demo-exported.png
close_app "$demo"

echo "The standalone application ran without a device and with JACK, saved its settings both times, and took the demo vocal to an exported choir."
