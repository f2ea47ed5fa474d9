#!/usr/bin/env bash
# The standalone application started where there is no display to open its window on (DISPLAY unset, and
# once naming a display that does not exist), each time with a HOME of its own: it must end within 10 s by
# itself, with an exit code that is not 0 and not a signal, say on standard error why and how to run without a
# display, and leave no settings file behind.
#
# Usage: standalone_no_display_test.sh APPLICATION
set -uo pipefail

app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*"
    [ -s "$work/stderr" ] && sed 's|^|  stderr: |' "$work/stderr"
    exit 1
}

# try NAME DISPLAY-VALUE (empty: unset) EXPECTED-CAUSE
try() {
    local name=$1 display=$2 cause=$3 home="$work/home-$1" status
    mkdir -p "$home"
    if [ -z "$display" ]; then
        env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" timeout -s KILL 10 "$app" >"$work/stdout" 2>"$work/stderr"
    else
        env -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$home" timeout -s KILL 10 "$app" >"$work/stdout" 2>"$work/stderr"
    fi
    status=$?
    # timeout gives 137 for a run it had to kill; a signal of the application's own gives 128 + its number.
    [ $status -ne 137 ] || fail "$name: the application was still running after 10 s"
    [ $status -ne 0 ] || fail "$name: the application exited with status 0"
    [ $status -lt 128 ] || fail "$name: the application died of signal $((status - 128))"
    grep -q "no display to open the window on ($cause)" "$work/stderr" ||
        fail "$name: standard error does not say that there is no display ($cause)"
    grep -q 'Run `bash scripts/run.sh`' "$work/stderr" || fail "$name: standard error does not say how to run without one"
    [ ! -e "$home/.Tarnwell Pellavine" ] || fail "$name: a settings folder was made: $(ls -A "$home/.Tarnwell Pellavine")"
    echo "$name: exit status $status, $(head -n1 "$work/stderr")"
}

try unset "" "DISPLAY is not set"
# A display number no X server listens on (the socket folder is checked so that the number is free here).
number=987
while [ -e "/tmp/.X11-unix/X$number" ]; do number=$((number + 1)); done
try unreachable ":$number" "cannot open the display :$number"
echo "Without a display the application ends at once with the reason."
