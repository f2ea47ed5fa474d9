#!/usr/bin/env bash
# The listener check of an export: every stem of the folder measured as a mix engineer listens (loudness, true
# peak, air above 4 kHz, left and right in mono while singing and in the tail, clicks, consonant bursts,
# vibrato, and the choir's phrase onsets and note changes against the lead), each figure held against the
# bounds of the check's table (app/tool/ListenerCheck.cpp). It uses build/release's quillmora-tool.
#
# Usage: tests/app/listener_check.sh EXPORT_FOLDER [LEAD.wav [TRIM]]
#   LEAD.wav  the learned vocal (the application keeps it in its Vocals folder); without it no lag is measured
#   TRIM      the export's trim in samples (the status file's studioTrim): negative when the stems begin that
#             many samples into the vocal
# Exit status 0 when every checked figure is within its bounds, 1 when one is not (or the tool is missing),
# 2 when the folder holds no readable stem.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
tool="$root/build/release/app/quillmora-tool"
[ $# -ge 1 ] || { echo "usage: $0 EXPORT_FOLDER [LEAD.wav [TRIM]]" >&2; exit 2; }
[ -x "$tool" ] || { echo "FAILED: $tool is missing: build build/release first"; exit 1; }
folder=$1
lead=${2:-}
trim=${3:-0}
if [ -n "$lead" ] && [ ! -f "$lead" ]; then
    echo "FAILED: no lead vocal at $lead"
    exit 1
fi
"$tool" listen "$folder" ${lead:+"$lead"} ${lead:+"$trim"}
status=$?
[ $status -eq 0 ] || echo "FAILED: the listener check of $folder (exit status $status)"
exit $status
