#!/bin/sh
# Drives the editor's window host on a virtual X display: starts Xvfb, runs the host, and does each step it asks
# for with the X tools (xwd and ImageMagick's convert photograph the screen, xdotool moves and clicks the pointer).
# Exits with the host's status, or 77 (skipped) when a tool is missing.
#
#   drive_window.sh <host program> shots|click|close|learn <output folder> [STUDIO voice folder]
#
# With a voice folder, its content.qvw and profiles.qvw are installed in the host's empty home as a user's
# STUDIO voices.

host=$1
mode=$2
out=$3
voice_files=${4:-}

for tool in Xvfb xdotool xwd convert; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (apt packages xvfb, xdotool, x11-apps, imagemagick)"
        exit 77
    fi
done

mkdir -p "$out" || exit 1
rm -f "$out/step.txt" "$out/ack.txt"

# Xvfb picks a free display number itself and reports it, so parallel runs never share a display.
rm -f "$out/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb=$!
home=$(mktemp -d)
host_pid=
cleanup() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$home"
}
trap cleanup EXIT INT TERM

tries=0
until [ -s "$out/display" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "FAILED: Xvfb did not start"; cat "$out/xvfb.log"; exit 1; }
    sleep 0.1
done
export DISPLAY=":$(tr -d '\n' <"$out/display")"
tries=0
until xdotool getdisplaygeometry >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "FAILED: Xvfb did not start"; cat "$out/xvfb.log"; exit 1; }
    sleep 0.1
done

# The processor sees only an empty home of its own: no saved choirs, no settings.
if [ -n "$voice_files" ]; then
    voices="$home/.local/share/Tarnwell/Pellavine 2/Voices"
    mkdir -p "$voices" && cp "$voice_files/content.qvw" "$voice_files/profiles.qvw" "$voices/" ||
        { echo "FAILED: cannot install the STUDIO voices from $voice_files"; exit 1; }
fi
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
    "$host" "$mode" "$out" &
host_pid=$!

done_seq=0
while kill -0 "$host_pid" 2>/dev/null; do
    if [ -f "$out/step.txt" ]; then
        set -- $(tr -d '\r' <"$out/step.txt")
        seq=$1
        action=$2
        if [ -n "$seq" ] && [ "$seq" -gt "$done_seq" ]; then
            case "$action" in
            shoot)
                xwd -root -silent -display "$DISPLAY" | convert xwd:- -crop "$5x$6+$3+$4" +repage "$out/$7" &&
                    echo "wrote $out/$7"
                ;;
            move) xdotool mousemove "$3" "$4" ;;
            # Held for a tenth of a second, as a hand clicks.
            click) xdotool mousemove "$3" "$4" && sleep 0.2 && xdotool mousedown 1 && sleep 0.1 && xdotool mouseup 1 ;;
            drag)
                # Pressed, then moved in small steps as a hand would, and let go.
                xdotool mousemove "$3" "$4" && sleep 0.2 && xdotool mousedown 1 && sleep 0.1
                for i in 1 2 3 4 5 6; do
                    xdotool mousemove $(($3 + ($5 - $3) * i / 6)) $(($4 + ($6 - $4) * i / 6)) && sleep 0.05
                done
                sleep 0.2 && xdotool mouseup 1
                ;;
            done) ;;
            esac
            done_seq=$seq
            echo "$seq" >"$out/ack.txt.tmp" && mv "$out/ack.txt.tmp" "$out/ack.txt"
        fi
    fi
    sleep 0.1
done
wait "$host_pid"
status=$?
host_pid=
exit $status
