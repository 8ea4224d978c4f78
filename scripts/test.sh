#!/usr/bin/env bash
# Sets up, builds and runs every test: the emulated-host suite, the Windows
# syntax check of the platform layer, where nvcc exists the CUDA build, and the
# fio check of virtual drives under a pulled member (skipped, with the reason,
# where FUSE or fio is missing).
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
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "== Windows syntax check skipped: x86_64-w64-mingw32-g++-posix (Debian's mingw-w64) is not installed"
else
  echo "== Windows syntax check skipped: the build was configured with KAVRO_WINCHECK=OFF"
fi

if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  echo "== CUDA build (compile and link only)"
  cmake -S "$root" -B "$build-cuda" -DKAVRO_GPU=cuda -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCH=OFF \
    -DKAVRO_WINCHECK=OFF -DCMAKE_CUDA_COMPILER="$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)"
  cmake --build "$build-cuda" -j "$jobs" --target kavro_gpu_cuda_check
else
  echo "== CUDA build skipped: no nvcc on PATH or in /usr/local/cuda/bin (the CUDA toolkit is not installed)"
fi

echo "== Tests"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600

echo "== fio check"
BUILD_DIR="$build" "$root/scripts/fio_check.sh"
