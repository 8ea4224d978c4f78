#!/usr/bin/env bash
# Sets up, builds and runs every test: the emulated-host suite, the Windows
# syntax check of the platform layer and, where nvcc exists, the CUDA build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

"$root/scripts/setup.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"

# grep reads the whole list: with -q it would stop early and pipefail would see
# the SIGPIPE of cmake as a failure.
if cmake --build "$build" --target help | grep wincheck >/dev/null; then
  echo "== Windows syntax check"
  cmake --build "$build" --target wincheck
fi

if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  if [ -f "$root/server/gpu/CMakeLists.txt" ] && grep -q KAVRO_GPU "$root/server/gpu/CMakeLists.txt"; then
    echo "== CUDA build (compile and link only)"
    cmake -S "$root" -B "$build-cuda" -DKAVRO_GPU=cuda -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF \
      -DKAVRO_WINCHECK=OFF -DCMAKE_CUDA_COMPILER="$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)"
    cmake --build "$build-cuda" -j "$jobs" --target kavro_gpu_cuda_check
  fi
fi

echo "== Tests"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
