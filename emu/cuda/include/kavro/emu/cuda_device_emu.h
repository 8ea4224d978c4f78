// Device side of the emulated GPU: the built-in variables and intrinsics that
// GPU program sources use, for those sources compiled as host C++.
//
// The emulation runs one CPU thread per warp, as that warp's lane 0; lanes
// 1-31 do not exist. GPU program code that must run in both builds therefore
// does its work in lane 0 of each warp and synchronises warps only through
// emu_cuda_syncthreads (a barrier over the warps of a block).
#pragma once

#include <atomic>
#include <cstdint>

#include "kavro/emu/cuda_runtime_emu.h"

extern thread_local dim3 threadIdx;
extern thread_local dim3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

void emu_cuda_syncthreads();
// Polling pause of a persistent warp (the emulation sleeps on the CPU).
void emu_cuda_pause(unsigned nanoseconds);
void emu_cuda_threadfence();

// Waiting without polling. A warp registers its one wake word for every source
// it serves (kinds as the emulated host's wake registry numbers them: 0 drive-
// group submission, 1 drive-group completion, 2 member submission, 3 member
// completion, 4 the IPC page, 5 the clock); registrations end with the warp or
// with emu_cuda_unwatch_all. emu_cuda_wait sleeps while *word == seen, at most
// `max_ns`, and never while warps are stalled. emu_cuda_ring stores a doorbell
// and wakes the device that serves it.
void emu_cuda_watch(unsigned* word, int kind, unsigned a, unsigned b);
void emu_cuda_unwatch_all();
void emu_cuda_wait(const unsigned* word, unsigned seen, unsigned max_ns);
// As emu_cuda_wait, for a warp with nothing to serve until a wake-up: at most
// `max_ms`, which may be long.
void emu_cuda_park(const unsigned* word, unsigned seen, unsigned max_ms);
// Spins while *word == seen, at most `max_ns`, without sleeping: for a warp
// that just worked and expects more within microseconds. The nanoseconds of
// `max_ns` left when the word changed, 0 when it did not.
unsigned emu_cuda_poll(const unsigned* word, unsigned seen, unsigned max_ns);
void emu_cuda_notify(int kind, unsigned a, unsigned b);
// Holds the calling warp while warps are stalled (a hung GPU).
void emu_cuda_stall_point();
// Wakes whoever sleeps on `word` (another warp's wake word).
void emu_cuda_wake(unsigned* word);
void emu_cuda_ring(unsigned* doorbell, unsigned value, int kind, unsigned a, unsigned b);
// The emulated machine's clock in milliseconds (kavro::emu::clock), wrapping.
unsigned emu_cuda_now_ms();
// A host thread's wait on a word registered with emu_cuda_watch: as
// emu_cuda_wait, but never held by a stalled GPU (the thread is no warp).
void emu_cuda_host_wait(const unsigned* word, unsigned seen, unsigned max_ns);

template <typename T, typename U>
inline T emu_cuda_atomic_add(T* p, U v) {
  return std::atomic_ref<T>(*p).fetch_add(static_cast<T>(v));
}
template <typename T, typename U>
inline T emu_cuda_atomic_exch(T* p, U v) {
  return std::atomic_ref<T>(*p).exchange(static_cast<T>(v));
}
template <typename T, typename U>
inline T emu_cuda_atomic_or(T* p, U v) {
  return std::atomic_ref<T>(*p).fetch_or(static_cast<T>(v));
}
template <typename T, typename U>
inline T emu_cuda_atomic_and(T* p, U v) {
  return std::atomic_ref<T>(*p).fetch_and(static_cast<T>(v));
}
template <typename T, typename U, typename V>
inline T emu_cuda_atomic_cas(T* p, U expected, V desired) {
  T e = static_cast<T>(expected);
  std::atomic_ref<T>(*p).compare_exchange_strong(e, static_cast<T>(desired));
  return e;
}
