#!/usr/bin/env bash
# The main job started the way the README says, `bash scripts/run.sh --headless`, in a HOME of its own with the
# demo vocal autoloaded: run.sh sets up, builds build/release (nothing to do when it is built already), installs
# the STUDIO voices, starts its own Xvfb and dummy JACK server and the application on them. This script learns
# from run.sh's own start line which display and server it chose, photographs that display at each step the
# status file reports (the window up, the demo learned, the choir rendering, rendered, exported), checks the
# exported stems (48 kHz stereo WAVs as long as the learned vocal plus the export's 4 s tail, none silent), and
# then stops the run with Ctrl-C (SIGINT to run.sh's process group, as a terminal sends it), expecting the
# application, the display and the JACK server all to be gone soon after.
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
home="$work/home"
mkdir -p "$home"
status="$home/status.txt"
log="$work/run.log"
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

# The run, in a session and process group of its own (so that its Ctrl-C reaches only it), with nothing of the
# caller's home: no settings, no voices, no earlier exports.
unset QUILLMORA_AUTOLOAD_FILE QUILLMORA_AUTOLOAD_BANK JACK_DEFAULT_SERVER JACK_NO_START_SERVER
env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
    QUILLMORA_AUTOLOAD_DEMO=1 QUILLMORA_STATUS_FILE="$status" \
    setsid bash "$root/scripts/run.sh" --headless >"$log" 2>&1 &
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

# The stems: one dated folder under the Music folder, every stem as long as the vocal plus the 4 s tail (less
# the part of the vocal before the take's start that the render trimmed), 48 kHz stereo, none silent.
folders=("$home/Music/Pellavine"/*/)
[ ${#folders[@]} -eq 1 ] && [ -d "${folders[0]}" ] || fail "not one export folder under $home/Music/Pellavine"
length=$(field studioLength)
trim=$(field studioTrim)
frames=$((length + 4 * 48000 - (trim < 0 ? -trim : 0)))
"$check" stems "${folders[0]}" "$frames" || fail "the exported stems are wrong"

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
