#!/usr/bin/env bash
# Configures and builds the emulated-host build in build/ (override with BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DKAVRO_GPU=emu "$@"
cmake --build "$build" -j "$jobs"
