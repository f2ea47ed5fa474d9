#!/bin/sh
# Drives the stage host's real window under a virtual X display: screenshots of the singing stage, a hover
# over an alto, a Ctrl-click on it, a press-drag-release on a soprano, a double-click that mutes the tenors,
# two zoom-out key presses and the context menu of a section, all as X events from xdotool; then the singing
# stage and the hover again at a desktop scale of 2. Skips (exit 77)
# when Xvfb, xdotool, xwd or ImageMagick's convert is missing.
#
# usage: stage_window_test.sh <stage host program> <output folder>
set -u
host="$1"
out="$2"

for tool in Xvfb xdotool xwd convert; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (the stage window test needs Xvfb, xdotool, xwd and convert)"
        exit 77
    fi
done

rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" XDG_CACHE_HOME="$out/home/.cache"
unset QUILLMORA_STATUS_FILE QUILLMORA_AUTOLOAD_DEMO QUILLMORA_AUTOLOAD_FILE QUILLMORA_AUTOLOAD_BANK

# A display number of our own: the first free one from 140 on.
display=140
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=":$display"
# Starts the virtual display at the screen size of the first argument, its log in the folder of the second.
start_display() {
    Xvfb ":$display" -screen 0 "$1" -nolisten tcp >"$2/xvfb.log" 2>&1 &
    xvfb=$!
    i=0
    while ! xdpyinfo >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
}
stop_display() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
}
cleanup() {
    [ -n "${hostpid:-}" ] && kill "$hostpid" 2>/dev/null
    stop_display
}
trap cleanup EXIT
# Starts the host on the folder of the first argument (at the desktop scale of the second) and waits for its
# ready.txt.
start_host() {
    "$host" "$@" >"$1/host.log" 2>&1 &
    hostpid=$!
    i=0
    while [ ! -e "$1/ready.txt" ]; do
        if ! kill -0 "$hostpid" 2>/dev/null; then echo "the host quit early:"; cat "$1/host.log"; exit 1; fi
        [ $i -gt 600 ] && { echo "the host never became ready"; exit 1; }
        sleep 0.1
        i=$((i + 1))
    done
    cat "$1/ready.txt"
    # The engine sings the held chord: nearly every singer on stage has a level (a few may be breathing).
    awk '$1 == "active" { a = $2 } $1 == "lit" { l = $2 } END { exit !(a >= 48 && l >= a - 8) }' "$1/ready.txt" ||
        { echo "FAIL: the choir on stage is not singing"; exit 1; }
}

start_display 1280x900x24 "$out"
start_host "$out"
point() { awk -v k="$1" '$1 == k { print $2, $3 }' "$out/ready.txt"; }
set -- $(awk '$1 == "window" { print $2, $3, $4, $5 }' "$out/ready.txt")
crop="${3}x${4}+${1}+${2}"
shot() { xwd -root -silent | convert xwd:- -crop "$crop" +repage "$out/$1"; }

# Park the pointer in the empty corner above the stage, away from every figure.
xdotool mousemove $(( $1 + 30 )) $(( $2 + 30 ))
sleep 0.5
shot stage.png

set -- $(point hover)
xdotool mousemove "$1" "$2"
sleep 1.0
shot hover.png

# Ctrl is the Command key on Linux: a Ctrl-click on the alto toggles its section (no context menu).
xdotool keydown ctrl click 1 keyup ctrl
sleep 0.3
touch "$out/ctrl-clicked"
i=0
while [ ! -e "$out/ctrl-checked" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
shot ctrl_click.png
xdotool key Escape

# A double-click on the tenor mutes the tenors; it comes before the drag, which reframes the stage and so
# moves every figure on the screen.
set -- $(point mute)
xdotool mousemove "$1" "$2"
sleep 0.2
xdotool click --repeat 2 --delay 60 1
sleep 0.4

set -- $(point drag)
x=$1
y=$2
xdotool mousemove "$x" "$y"
sleep 0.2
xdotool mousedown 1
step=0
while [ $step -lt 12 ]; do
    step=$((step + 1))
    xdotool mousemove $((x + 12 * step)) "$y"
    sleep 0.03
done
xdotool mouseup 1
sleep 0.3

set -- $(awk '$1 == "window" { print $2, $3 }' "$out/ready.txt")
xdotool mousemove $(( $1 + 30 )) $(( $2 + 30 ))
sleep 0.6
shot muted.png

# Two steps out with the minus key: the view eases back far enough for the 5 m ring to be labelled.
xdotool key minus minus
sleep 1.2
shot zoomed_out.png
xdotool key 0
sleep 1.0

# A section's context menu, opened with the right button over the choir, then dismissed.
set -- $(point mute)
xdotool mousemove "$1" "$2"
sleep 0.2
xdotool click 3
sleep 0.8
shot menu.png
xdotool key Escape
sleep 0.3
touch "$out/done"

wait "$hostpid"
code=$?
hostpid=
cat "$out/host.log"
[ $code -eq 0 ] || exit $code

# The same stage at a desktop scale of 2, on a display of its own large enough for the window: a frame this
# large is painted in bands on several threads, straight into the window's pixels.
stop_display
big="$out/scale2"
mkdir -p "$big"
start_display 2560x1440x24 "$big"
start_host "$big" 2
set -- $(awk '$1 == "window" { print $2, $3, $4, $5 }' "$big/ready.txt")
crop="${3}x${4}+${1}+${2}"
xdotool mousemove $(( $1 + 60 )) $(( $2 + 60 ))
sleep 0.5
xwd -root -silent | convert xwd:- -crop "$crop" +repage "$big/stage.png"
set -- $(awk '$1 == "hover" { print $2, $3 }' "$big/ready.txt")
xdotool mousemove "$1" "$2"
sleep 1.0
xwd -root -silent | convert xwd:- -crop "$crop" +repage "$big/hover.png"
touch "$big/done"
wait "$hostpid"
code=$?
hostpid=
cat "$big/host.log"
exit $code
