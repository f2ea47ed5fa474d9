#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  clang-14 libclang-rt-14-dev llvm-14
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  juce-modules-source juce-tools
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libgl-dev
  libcurl4-openssl-dev libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  alsa-utils rubberband-cli
  espeak-ng
  fonts-inter xvfb xauth
  jackd2 xdotool x11-apps imagemagick
  libopenblas-pthread-dev libfftw3-dev
  libssl-dev
  ccache
)
# npm fetches the one font Debian does not package; Node's own packages may already bring it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Cinzel, the display face of the editor, comes from the npm registry's font package into a git-ignored folder;
# the build embeds it from there. Fetched once, then kept.
root="$(cd "$(dirname "$0")/.." && pwd)"
cinzel="$root/.cache/fonts/cinzel"
if [ ! -s "$cinzel/Cinzel_400Regular.ttf" ] || [ ! -s "$cinzel/LICENSE_FONT" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent @expo-google-fonts/cinzel@0.4.2 >/dev/null)
  tar -xzf "$tmp/expo-google-fonts-cinzel-0.4.2.tgz" -C "$tmp" \
    package/400Regular/Cinzel_400Regular.ttf package/LICENSE_FONT
  mkdir -p "$cinzel"
  cp "$tmp/package/400Regular/Cinzel_400Regular.ttf" "$tmp/package/LICENSE_FONT" "$cinzel/"
fi
