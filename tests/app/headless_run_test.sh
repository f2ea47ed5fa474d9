#!/usr/bin/env bash
# The main job started the way the README says, each run in a HOME of its own (no settings, no voices, no
# earlier exports); run.sh sets up, builds build/release (nothing to do when it is built already), installs the
# STUDIO voices, starts its own Xvfb and dummy JACK server and the application on them:
#   1. `bash scripts/run.sh` with neither DISPLAY nor WAYLAND_DISPLAY set and no vocal named: it says that it
#      runs headless, tells each step (learning, learned, rendering, rendered, exported with the stems' folder)
#      and ends by itself with exit status 0 once the demo vocal's stems are written;
#   2. the same with a vocal file named by QUILLMORA_AUTOLOAD_FILE (the demo vocal as a 44.1 kHz file);
#   3. the same with a named file that is not audio: it ends by itself, non-zero, with the reason;
#   4. `bash scripts/run.sh --headless` with the demo autoloaded: it stays up; this script learns from run.sh's
#      own start line which display and server it chose, photographs that display at each step the status file
#      reports (the window up, the demo learned, the choir rendering, rendered, exported), and then stops the
#      run with Ctrl-C (SIGINT to run.sh's process group, as a terminal sends it), expecting the application,
#      the display and the JACK server all to be gone soon after.
# Every export is checked in one place, check_export: 48 kHz stereo stems as long as the learned vocal plus the
# export's 4 s tail, none silent, and the listener check of those stems against the learned vocal.
#
# It uses build/release, so it runs after the release tests (scripts/test.sh), never beside them in ctest.
# Exit status 0 when all is well, 77 (skipped) where a program it needs is missing, else 1 with the reason.
#
# Usage: tests/app/headless_run_test.sh OUTPUT-FOLDER
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
check="$root/build/release/app/quillmora_standalone_check"

for program in Xvfb jackd jack_wait jack_lsp xdotool xwd convert setsid; do
    command -v "$program" >/dev/null 2>&1 || {
        echo "SKIPPED: $program is not installed (Debian packages xvfb, jackd2, xdotool, x11-apps, imagemagick)"
        exit 77
    }
done
[ -x "$check" ] || { echo "FAILED: $check is missing: build build/release first"; exit 1; }

mkdir -p "$out"
rm -f "$out"/headless-*.png
work=$(mktemp -d)
home=
status=
log=
run_pid=

fail() {
    echo "FAILED: $*"
    [ -f "$status" ] && sed 's|^|  status: |' "$status"
    [ -f "$log" ] && grep -v '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 40 | sed 's|^|  run.sh: |'
    exit 1
}
cleanup() {
    # Whatever of the run is still there: the process group of run.sh (it and the application), by its id;
    # run.sh then stops its display and server itself.
    if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
        kill -INT -- "-$run_pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.2; done
        kill -TERM -- "-$run_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# new_home NAME: a HOME of its own for the next run, with its status file and run.sh's log.
new_home() {
    home="$work/home-$1"
    mkdir -p "$home"
    status="$home/status.txt"
    log="$work/$1.log"
    home_vars=(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
        XDG_CONFIG_HOME="$home/.config" QUILLMORA_STATUS_FILE="$status")
}
# The run's own environment: nothing of the caller's home, display or JACK server.
unset QUILLMORA_AUTOLOAD_DEMO QUILLMORA_AUTOLOAD_FILE QUILLMORA_AUTOLOAD_BANK JACK_DEFAULT_SERVER JACK_NO_START_SERVER
unset QUILLMORA_PROGRESS QUILLMORA_QUIT_WHEN_EXPORTED

# check_export FOLDER: the stems of the run's one export, as long as its learned vocal (from the status file)
# from the song's start plus the export's 4 s tail, less the part of the vocal before the take's start that the
# render trimmed.
check_export() {
    local folder=$1 length trim start
    length=$(field studioLength)
    trim=$(field studioTrim)
    start=$(field studioStart)
    "$check" stems "$folder" $((start + length + 4 * 48000 - (trim < 0 ? -trim : 0))) ||
        fail "the exported stems in $folder are wrong"
    # The listener check: the stems heard against the learned vocal, each figure within its table's bounds.
    local vocals=("$home/.local/share/Tarnwell/Pellavine 2/Vocals"/*.wav)
    [ -f "${vocals[0]}" ] || fail "no learned vocal in $home's Vocals folder"
    bash "$root/tests/app/listener_check.sh" "$folder" "${vocals[0]}" "$trim" 2>&1 | sed 's|^|  listen: |'
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail "the listener check of the exported stems in $folder failed"
}
# find_export: the one dated export folder under the Music folder, into export_folder.
find_export() {
    local folders=("$home/Music/Pellavine"/*/)
    [ ${#folders[@]} -eq 1 ] && [ -d "${folders[0]}" ] || fail "not one export folder under $home/Music/Pellavine"
    export_folder=${folders[0]%/}
}

# finish_run [VARIABLE=VALUE...]: `bash scripts/run.sh` without a display, to its end (at most 15 minutes, the
# first run may build); its exit status lands in run_status.
finish_run() {
    env -u DISPLAY -u WAYLAND_DISPLAY "${home_vars[@]}" "$@" setsid bash "$root/scripts/run.sh" >"$log" 2>&1 &
    run_pid=$!
    local end=$((SECONDS + 900))
    while kill -0 "$run_pid" 2>/dev/null; do
        [ $SECONDS -ge $end ] && fail "run.sh did not end by itself within 15 minutes"
        sleep 0.5
    done
    wait "$run_pid"
    run_status=$?
    run_pid=
    grep -Eiq "segmentation fault|core dumped|JUCE Assertion" "$log" && fail "the run did not end cleanly"
    # run.sh stopped the display and the server it started.
    local display
    display=$(sed -n 's/^Running headless on display \(:[0-9]*\) .*/\1/p' "$log" | head -n1)
    [ -n "$display" ] || fail "run.sh did not say which display it ran on"
    DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && fail "the display $display is still there"
    return 0
}
# expect_exported: the finished run ended with status 0 after telling every step, and its export is sound.
expect_exported() {
    [ "$run_status" -eq 0 ] || fail "run.sh ended with exit status $run_status"
    local step
    for step in "No display here (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless" \
        "Learning the vocal..." "Learned the vocal: " "Rendering the choir: " "Rendered the choir" \
        "Exported the stems to "; do
        grep -qF "$step" "$log" || fail "run.sh never said \"$step\""
    done
    find_export
    grep -qxF "Exported the stems to $export_folder" "$log" ||
        fail "run.sh did not name the export folder $export_folder"
    [ "$(find "$export_folder" -maxdepth 1 -name '*.wav' | wc -l)" -eq 6 ] || fail "not six stems in $export_folder"
    check_export "$export_folder"
    grep -E "^(Learned|Rendered|Exported) " "$log" | sed 's|^|  |'
}

# Polls a command for up to $1 seconds while run.sh is still running.
within() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended early"
        [ $SECONDS -ge $end ] && return 1
        sleep 0.2
    done
}
field() { sed -n "s/^$1=//p" "$status" 2>/dev/null | tr -d '\r'; }
has() { [ -f "$status" ] && grep -q "^$1" "$status"; }

# --- 1. No display, no vocal named: the demo, to its stems ----------------------------------------------------
new_home demo
started=$SECONDS
finish_run
expect_exported
grep -qF "The vocal: the built-in demo vocal" "$log" || fail "run.sh did not say that it learns the demo vocal"
echo "run.sh without a display took the demo vocal to its stems and ended by itself in $((SECONDS - started)) s."

# --- 2. No display, a vocal file named -------------------------------------------------------------------------
new_home file
"$check" demo-vocal "$work/lead.wav" 44100 >/dev/null || fail "cannot write the vocal file"
started=$SECONDS
finish_run QUILLMORA_AUTOLOAD_FILE="$work/lead.wav"
expect_exported
grep -qxF "The vocal: $work/lead.wav" "$log" || fail "run.sh did not name the vocal file"
echo "run.sh without a display took a named vocal file to its stems and ended by itself in $((SECONDS - started)) s."

# --- 3. No display, a named file that is not audio -------------------------------------------------------------
new_home not-audio
echo "not a vocal" >"$work/notes.wav"
finish_run QUILLMORA_AUTOLOAD_FILE="$work/notes.wav"
[ "$run_status" -ne 0 ] && [ "$run_status" -lt 128 ] || fail "a file that is not audio ended with exit status $run_status"
grep -qxF "Learning failed: Could not read notes.wav: it is not a WAV, AIFF, FLAC or Ogg Vorbis file" "$log" ||
    fail "run.sh did not say why nothing was learned"
[ ! -e "$home/Music/Pellavine" ] || fail "something was exported from a file that is not audio"
echo "run.sh without a display ended by itself with exit status $run_status for a file that is not audio."

# --- 4. --headless: the application stays up until Ctrl-C -------------------------------------------------------
# The run, in a session and process group of its own (so that its Ctrl-C reaches only it).
new_home stay
env "${home_vars[@]}" QUILLMORA_AUTOLOAD_DEMO=1 setsid bash "$root/scripts/run.sh" --headless >"$log" 2>&1 &
run_pid=$!
started=$SECONDS

# run.sh names the display and the JACK server it started on its start line.
within 900 grep -q "^Running headless on display :[0-9]* with the JACK server " "$log" ||
    fail "run.sh did not start the application"
line=$(grep "^Running headless on display" "$log" | head -n1)
display=$(echo "$line" | sed -n 's/^Running headless on display \(:[0-9]*\) .*/\1/p')
server=$(echo "$line" | sed -n 's/.* with the JACK server \([^;]*\);.*/\1/p')
[ -n "$display" ] && [ -n "$server" ] || fail "cannot read the display and server from: $line"
echo "run.sh runs on display $display with the JACK server $server (after $((SECONDS - started)) s of setup and build)"
app_pid=$(ps -o pid=,ppid=,comm= -e | awk -v p="$run_pid" '$2 == p && $3 == "quillmora" { print $1 }' | head -n1)
[ -n "$app_pid" ] || fail "no application process under run.sh"

window() { DISPLAY=$display xdotool search --all --pid "$app_pid" --name '^Tarnwell Pellavine$' 2>/dev/null | head -n1; }
has_window() { [ -n "$(window)" ]; }
shots=0
# A photograph of one flat colour shows no window at all: the window is given up to 30 s to be painted.
painted() {
    local spread
    DISPLAY=$display xwd -root -silent | convert xwd:- "$out/$1" || return 1
    spread=$(convert "$out/$1" -format '%[fx:standard_deviation]' info:)
    awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }'
}
shoot() {
    within 30 painted "$1" || fail "$1 shows a blank screen"
    shots=$((shots + 1))
    echo "screenshot after $((SECONDS - started)) s: $out/$1 ($(grep '^message=' "$status" 2>/dev/null | tr -d '\r'))"
}

within 60 has_window || fail "the application opened no window on $display"
within 30 bash -c "JACK_DEFAULT_SERVER='$server' jack_lsp 2>/dev/null | grep -q '^JUCEJack:out_1$'" ||
    echo "note: the application did not open the JACK server's ports"
within 60 has "studio=" || fail "no status file"

# The window, and then each step the status file reports, gets its photograph as soon as its line appears
# there (a photograph waits for the window to be painted): the status line
# changes as the demo is learned, while the choir renders, when it is rendered and when its stems are
# exported. Between jobs only is the file written, so a step that the worker passes within one job is seen
# only through the next.
seen=
step=0
deadline=$((SECONDS + 480))
until grep -q "^message=The choir is ready: drag it out" "$status"; do
    kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended early"
    [ $SECONDS -ge $deadline ] && fail "the choir was not exported within 8 minutes"
    message=$(field message)
    if [ "$message" != "$seen" ]; then
        seen=$message
        case "$message" in
        "Learned: "*) name=learned-rendering ;;
        "The choir is ready: "*" rendered"*) name=rendered ;;
        "EXPORT"*) name=exporting ;;
        *) name=status ;;
        esac
        [ $step -eq 0 ] && [ $name = status ] && name=window
        step=$((step + 1))
        # The window follows the processor on its 66 ms timer: a few ticks to catch up with the file.
        sleep 0.4
        shoot "headless-$step-$name.png"
        echo "$name" >>"$work/steps"
    fi
    sleep 0.1
done
sleep 0.5
step=$((step + 1))
shoot "headless-$step-exported.png"
grep -q "^studio=ready" "$status" || fail "the exported choir is not the rendered one"
for name in learned-rendering rendered; do
    grep -qx "$name" "$work/steps" || fail "the status never showed the step \"$name\""
done

find_export
check_export "$export_folder"
grep -q "^Learned the vocal: " "$log" || fail "run.sh --headless did not tell its progress"

# Ctrl-C: the application quits by itself, run.sh stops its display and server and ends.
kill -INT -- "-$run_pid" || fail "cannot interrupt run.sh"
stopped=$SECONDS
for _ in $(seq 150); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$run_pid" 2>/dev/null && fail "run.sh did not end within 30 s of Ctrl-C"
wait "$run_pid"
run_status=$?
run_pid=
kill -0 "$app_pid" 2>/dev/null && fail "the application (process $app_pid) still runs after Ctrl-C"
DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && fail "the display $display is still there"
JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 timeout 10 jack_lsp >/dev/null 2>&1 &&
    fail "the JACK server $server is still there"
grep -Eiq "segmentation fault|core dumped|JUCE Assertion" "$log" && fail "the run did not end cleanly"
echo "Ctrl-C ended the run in $((SECONDS - stopped)) s (run.sh exit status $run_status)."

echo "run.sh --headless took the demo vocal to an exported choir in $((SECONDS - started)) s, $shots screenshots in $out."
