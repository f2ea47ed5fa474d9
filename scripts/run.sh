#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target quillmora-tool
cd build/release
./app/quillmora-tool "$@"
