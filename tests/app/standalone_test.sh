#!/usr/bin/env bash
# The standalone application run for real, under a virtual X display, each time with a HOME of its own:
#   1. no audio device at all (no JACK server, no sound card): it starts, stays up and says so; a second copy
#      starts beside it; closing the window saves the settings file with the processor's state;
#   2. a dummy JACK server: with a device setup and a state already in its settings, it opens the JACK device,
#      clicks fed into its input come out of the choir output delayed by exactly the latency it reports (so the
#      audio ran through the processor), and closing the window saves the device setup and the state again;
#   3. the demo vocal autoloaded with the STUDIO voices installed: it is learned, rendered and exported as stems
#      under the Music folder while the window shows it;
#   4. LEARN VOCAL as a user records a lead: with the input switched on, LEARN VOCAL is clicked, the demo vocal
#      is sung into the input for its whole length, LEARN VOCAL is clicked again; the take learned is the sung
#      span of what went in, and it is rendered and exported;
#   5. the same with the input muted (as on a first start): the take is silence, and the status line says why.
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
    # JUCE reads X events only when its connection turns readable, so a close request that one of its own round
    # trips pulled into the queue waits there for the next event. Under a window manager the pointer brings one at
    # once; here nothing would, so after a few seconds the pointer moves over the window, as a user's would.
    if ! within 5 ended "$pid"; then
        local end=$((SECONDS + 25)) step=0
        until ended "$pid"; do
            [ $SECONDS -ge $end ] &&
                fail "the application (process $pid, window $window) did not quit after its window was closed: $(ps -o stat=,cmd= -p $pid)"
            xdotool mousemove --window "$window" $((20 + step % 2 * 20)) 20 >/dev/null 2>&1
            step=$((step + 1))
            sleep 1
        done
    fi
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
within 10 grep -q "No audio device is open" "$work/no-device.log" ||
    fail "the application did not say that no device is open"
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

# --- 4. LEARN VOCAL: a lead sung into the input ---------------------------------------------------------------
# The lead is the demo vocal as a file, played into both input channels by a JACK client of the check program.
"$check" demo-vocal "$work/lead.wav" 48000 || fail "cannot write the lead"
lead_span=$("$check" span "$work/lead.wav") || fail "cannot measure the lead's sung span"

# start_recording_app NAME MUTE: a fresh HOME with the STUDIO voices and the JACK device chosen, the input muted
# or not; the copy's process id lands in app_pid and its HOME in home.
start_recording_app() {
    home="$work/home-$1"
    local voices="$home/.local/share/Tarnwell/Pellavine 2/Voices"
    mkdir -p "$voices"
    cp "$voice_files/content.qvw" "$voice_files/profiles.qvw" "$voices/" || fail "cannot install the STUDIO voices"
    HOME="$home" "$check" seed-settings "$(settings_of "$home")" - "$2" JACK || fail "cannot seed the settings"
    env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
        QUILLMORA_STATUS_FILE="$home/status.txt" "$app" >"$work/$1.log" 2>&1 &
    app_pid=$!
    pids+=("$app_pid")
    within 30 has_window "$app_pid" || fail "no window for $1"
    within 20 bash -c "jack_lsp | grep -q '^JUCEJack:in_2$'" || fail "$1: the application opened no JACK inputs"
    # The status file is first written once the worker is idle, after the device has started.
    within 30 test -s "$home/status.txt" || fail "$1: no status file"
}
# click_learn PID: LEARN VOCAL sits at (16 + 16, 644 + 12) in the 1180 x 780 editor, 172 x 44; the editor fills
# the window below JUCE's title bar (and the muted-input notice, when shown) inside a 4-pixel frame, so the
# button's middle is 122 pixels from the window's left and 106 above its bottom.
click_learn() {
    local window
    window=$(window_of "$1")
    eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(WIDTH|HEIGHT)=')"
    xdotool mousemove --window "$window" 122 $((HEIGHT - 106)) click 1 || fail "cannot click LEARN VOCAL"
}
# sing_take PID SHOT: LEARN VOCAL, the whole lead into the input, LEARN VOCAL again; a screenshot while listening.
sing_take() {
    click_learn "$1"
    sleep 0.5
    "$check" feed "$work/lead.wav" JUCEJack:in_1 JUCEJack:in_2 >"$work/feed.log" 2>&1 &
    local feeder=$!
    sleep 4
    screenshot "$2"
    wait "$feeder" || fail "the lead was not fed: $(cat "$work/feed.log")"
    cat "$work/feed.log"
    sleep 0.3
    click_learn "$1"
}

start_recording_app learn 0
learner=$app_pid
sing_take "$learner" standalone-learn-listening.png
within 60 grep -q "^studio=ready" "$home/status.txt" ||
    fail "the take was not learned and rendered: $(grep '^message=' "$home/status.txt")"
length=$(sed -n 's/^studioLength=//p' "$home/status.txt" | tr -d '\r')
trim=$(sed -n 's/^studioTrim=//p' "$home/status.txt" | tr -d '\r')
start=$(sed -n 's/^studioStart=//p' "$home/status.txt" | tr -d '\r')
echo "learned take: $length samples; the lead's sung span: $lead_span samples"
# Within 0.2 s (9600 samples at 48 kHz) of what was sung in.
[ $(((length - lead_span) < 0 ? lead_span - length : length - lead_span)) -le 9600 ] ||
    fail "the learned take ($length samples) is not the sung lead ($lead_span samples)"
sleep 0.5
screenshot standalone-learn-learned.png
within 60 grep -q "^message=The choir is ready: drag it out" "$home/status.txt" ||
    fail "the learned take was not exported: $(grep '^message=' "$home/status.txt")"
folders=("$home/Music/Pellavine"/*/)
[ ${#folders[@]} -eq 1 ] && [ -d "${folders[0]}" ] || fail "not one export folder under $home/Music/Pellavine"
# The stems run from the song's start to the vocal's end plus the export's 4 s tail, less the part of the span
# before the take's start that the render trims.
"$check" stems "${folders[0]}" $((start + length + 4 * 48000 - (trim < 0 ? -trim : 0))) ||
    fail "the exported stems are wrong"
close_app "$learner"

# --- 5. The same with the input muted ---------------------------------------------------------------------------
start_recording_app muted 1
muted=$app_pid
sing_take "$muted" standalone-muted-listening.png
within 30 grep -q '^message=Nothing was heard: the audio input is muted or silent. Switch it on under Options, Audio/MIDI Settings' \
    "$home/status.txt" || fail "a muted take did not say why: $(grep '^message=' "$home/status.txt")"
grep -q "^studioLength=0" "$home/status.txt" || fail "the silent take was learned"
screenshot standalone-muted.png
close_app "$muted"

echo "The standalone application ran without a device and with JACK, saved its settings both times, took the demo vocal to an exported choir, learned a lead sung into its input and said why a muted take held nothing."
