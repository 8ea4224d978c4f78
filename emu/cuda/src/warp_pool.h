// The CPU threads that run the emulated GPU's warps. A grid needs one thread
// per warp, all at once (warps wait on each other at barriers and in loops that
// run until told to stop); the threads outlive their grids and park between
// launches, so a relaunch hands its warps to threads that already exist rather
// than starting and joining one thread per warp each time.
//
// The pool grows to the most warps that ever ran at the same time and never
// shrinks. A parked thread sleeps until it is handed a warp, without periodic
// wake-ups. Threads are never joined: at process exit parked ones are simply
// dropped with the process (the pool itself is never destroyed, so nothing
// they touch goes away under them). Thread-safe; grids on different streams
// share the pool.
#pragma once

#include <cstddef>
#include <functional>

namespace emu_cuda {

// Calls run(i) for every i < count, each call on a thread of its own and all
// of them at the same time; returns once every call has returned, by which
// time each of those threads is parked again. Waits as long as the calls run:
// a grid's warps end when the program tells them to, as joined threads would.
void run_on_warp_threads(unsigned count, const std::function<void(unsigned)>& run);

// Threads the pool has started, running or parked.
size_t warp_threads_started();

}  // namespace emu_cuda
