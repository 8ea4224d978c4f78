#!/usr/bin/env bash
# Sets up, builds and runs every check CI runs, printing the time of each step:
# the emulated-host build with the Windows syntax check of every Windows-side
# source, the CUDA variant of kavro_server and the parser tests compiled with
# the address and undefined-behaviour sanitizers (built in the same parallel
# step; each says why when it is skipped), the whole test suite (the
# sanitized parser tests among it, CTest label sanitized), one tiny run of
# every benchmark, and the fio check of virtual drives under a pulled member
# (skipped, with the reason, where FUSE or fio is missing).
#
#   BUILD_DIR   build folder (default build/; the sanitizer tree is <BUILD_DIR>-asan)
#   JOBS        parallel jobs (default: every core)
#   KAVRO_SANITIZE_ENGINE=1 (or --sanitize-engine): also build the whole tree
#               under the sanitizers and run the engine suites there
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
asan_build="$build-asan"
jobs="${JOBS:-$(nproc)}"
sanitize_engine="${KAVRO_SANITIZE_ENGINE:-0}"
for arg in "$@"; do
  case "$arg" in
    --sanitize-engine) sanitize_engine=1 ;;
    *) echo "test.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

# The engine, background-job and fault suites (ctest -L engine); their sanitizer run is
# the flag above.
engine_label=engine

total_start=$SECONDS
step_start=0
step() { echo "== $1"; step_start=$SECONDS; }
step_done() { echo "== $1: $((SECONDS - step_start)) s"; }
# Steps that run beside others write into a log of their own, shown with the
# step's time once it is waited for.
side_step() { # log command...
  local log=$1 start=$SECONDS rc=0
  shift
  "$@" >"$log" 2>&1 || rc=$?
  echo $((SECONDS - start)) >"$log.time"
  return $rc
}
side_done() { # name log pid
  local rc=0
  wait "$3" || rc=$?
  echo "== $1"
  cat "$2"
  echo "== $1: $(cat "$2.time") s$([ $rc = 0 ] || echo ", FAILED")"
  return $rc
}

# Ninja builds the main tree, the Windows check and the CUDA variant as one
# parallel graph; a folder made earlier with another generator keeps it.
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
asan_generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$asan_build/CMakeCache.txt" ]; then asan_generator=(-G Ninja); fi
# A compiler cache is used only when asked for (CMAKE_CXX_COMPILER_LAUNCHER), so
# a CI run measures the build itself.

step "Set-up"
"$root/scripts/setup.sh"
step_done "Set-up"

step "Configure"
# No debug information: it costs a tenth of the compile time (full information
# doubles it); failures still show file and line (GoogleTest's messages), and
# the sanitized parser tests keep line tables for their reports.
cmake -S "$root" -B "$build" "${generator[@]}" -DKAVRO_GPU=emu \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
if [ -f "$build/wincheck_skipped.txt" ]; then
  echo "Windows check: $(cat "$build/wincheck_skipped.txt")"
fi
cuda_status="$(cat "$build/cuda_variant.txt")"
echo "CUDA variant of kavro_server: $cuda_status"
cuda=0
if [[ "$cuda_status" == built* ]]; then cuda=1; fi
step_done "Configure"

step "Build: emulated host, tests, sanitized parser tests, benchmarks, Windows check$([ $cuda = 1 ] && echo ', CUDA variant (cuda/kavro_server)')"
cmake --build "$build" -j "$jobs"
step_done "Build"

step "Tests"
tests_rc=0
(cd "$build" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 600) || tests_rc=$?
step_done "Tests"
[ $tests_rc = 0 ] || exit $tests_rc

# Engine suites, fio script and fault suite: they run in the test step above
# (CTest); their sanitizer run is here, in a tree of its own.
if [ "$sanitize_engine" = 1 ]; then
  step "Engine suites under the sanitizers"
  # -O1 with line tables only: quick to build, still readable reports.
  cmake -S "$root" -B "$asan_build" "${asan_generator[@]}" -DKAVRO_GPU=emu -DKAVRO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DKAVRO_WINCHECK=OFF -DKAVRO_CUDA_VARIANT=OFF -DKAVRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$asan_build" -j "$jobs"
  (cd "$asan_build" && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 900 -L "$engine_label")
  step_done "Engine suites under the sanitizers"
fi

# The fio check runs beside the benchmarks: it measures nothing.
side_step "$build.fio.log" env BUILD_DIR="$build" "$root/scripts/fio_check.sh" &
fio_pid=$!

step "Benchmarks, once each with tiny sizes"
found=0
for b in "$build"/bench/*; do
  if [ -f "$b" ] && [ -x "$b" ]; then
    found=1
    # Programs with a size setting of their own take --tiny; the others refuse
    # it before they run anything.
    if ! "$b" --tiny --benchmark_min_time=0.001 >"$build/bench.log" 2>&1; then
      if grep -q "unrecognized command-line flag: --tiny" "$build/bench.log"; then
        "$b" --benchmark_min_time=0.001 >"$build/bench.log" 2>&1 || { cat "$build/bench.log"; exit 1; }
      else
        cat "$build/bench.log"; exit 1
      fi
    fi
    echo "$(basename "$b"): ok"
  fi
done
[ $found = 1 ] || echo "no benchmark programs"
step_done "Benchmarks"
side_done "fio check of virtual drives under a pulled member" "$build.fio.log" $fio_pid

echo "== All steps: $((SECONDS - total_start)) s"
