#!/usr/bin/env bash
# Puts the STUDIO voice files that the build made (content.qvw and profiles.qvw, target
# quillmora_studio_voices) into the user's Voices folder, where the studio looks for them, when that folder
# holds neither file. The two belong together, so a user's own file of either name keeps both of ours out;
# nothing of the user's is ever replaced.
#
# Usage: bash scripts/install-studio-voices.sh BUILD/voices
set -euo pipefail
from="${1:?usage: install-studio-voices.sh BUILD/voices}"
for f in content.qvw profiles.qvw; do
  [ -f "$from/$f" ] || { echo "$from/$f is missing: build the target quillmora_studio_voices first" >&2; exit 1; }
done
data="${XDG_DATA_HOME:-}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac # the XDG rule: relative values are ignored
to="$data/Tarnwell/Pellavine 2/Voices"
if [ -e "$to/content.qvw" ] || [ -e "$to/profiles.qvw" ]; then
  echo "Studio voices already in $to; left as they are."
  exit 0
fi
mkdir -p "$to"
for f in content.qvw profiles.qvw; do
  cp "$from/$f" "$to/.$f.tmp.$$"
  mv -n "$to/.$f.tmp.$$" "$to/$f"
  rm -f "$to/.$f.tmp.$$"
done
echo "Studio voices installed in $to."
