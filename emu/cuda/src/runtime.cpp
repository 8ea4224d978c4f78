// Emulated CUDA runtime. Streams are worker threads (a copy on a stream with
// nothing to do runs in the caller's thread); a kernel runs each warp of its
// grid on a CPU thread of its own (warp_pool.h), and its stream's thread waits
// until every warp returns.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "emu_state.h"
#include "kavro/emu/cuda_device_emu.h"
#include "kavro/emu/cuda_runtime_emu.h"
#include "kavro/emu/doorbell.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/wake.h"
#include "warp_pool.h"

// The device built-ins, one set per thread. run_grid fills them before a warp's body runs; on
// other threads they keep their defaults.
thread_local dim3 threadIdx;
thread_local dim3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

using emu_cuda::record;
using emu_cuda::state;

namespace {

thread_local cudaError_t last_error = cudaSuccess;
// The barrier of the block whose warp this thread runs; null outside a warp, which turns
// emu_cuda_syncthreads into a no-op.
thread_local std::barrier<>* block_barrier = nullptr;
// The wake registrations of the warp this thread runs.
thread_local std::vector<kavro::emu::wake::Registration> warp_watches;

// Success leaves an earlier error in place: it stays until cudaGetLastError collects it, however
// many calls succeed in between.
cudaError_t fail(cudaError_t err) {
  if (err != cudaSuccess) last_error = err;
  return err;
}

// Logs the call and returns its queued failure, also kept as the thread's last error. It takes the
// state's mutex inside record, so callers run it before they lock.
cudaError_t injected(const std::string& op, const std::string& detail = {}) {
  return fail(static_cast<cudaError_t>(record(op, detail)));
}

}  // namespace

// A stream: queued work runs in order on its own thread.
struct EmuStream {
  // Guards the queue and both flags. It is not held while work runs.
  std::mutex mu;
  std::condition_variable cv;    // the stream's thread: work queued, or closing
  std::condition_variable done;  // synchronizers: nothing queued or running
  std::deque<std::function<void()>> queue;
  // Set while work runs, on the stream's thread or in a caller through run_if_idle. It keeps the
  // two from running at the same time, which is what preserves the order.
  bool busy = false;
  bool closing = false;

  void start() {
    // Detached because the thread deletes its own stream at the end, so no owner is left to join
    // it.
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The stream's own idle wait: ended by queued work or by the stream's
      // destruction (closing), which every owner of a stream performs.
      cv.wait(lock, [&] { return !busy && (!queue.empty() || closing); });
      // The wait ended with nothing queued, so the stream is closing. Work queued before the
      // destruction has been run by then.
      if (queue.empty()) break;
      auto work = std::move(queue.front());
      queue.pop_front();
      busy = true;
      // Unlocked while the work runs, so that others can push, query or start to synchronize
      // meanwhile.
      lock.unlock();
      work();
      lock.lock();
      busy = false;
      if (queue.empty()) done.notify_all();
    }
    // The mutex is a member, so it must be released before the object goes.
    lock.unlock();
    delete this;  // a destroyed stream releases itself once its work is done
  }
  // Work queued on a stream with nothing queued or running runs at once in
  // the caller's thread: in order all the same, without waking the stream's
  // thread and waiting for it (the supervision's copies every tick).
  bool run_if_idle(const std::function<void()>& work) {
    // Returns false without running anything when the stream has work. Setting busy claims the
    // stream: its thread does not take queued work until the flag is cleared.
    std::unique_lock lock(mu);
    if (!queue.empty() || busy) return false;
    busy = true;
    lock.unlock();
    work();
    lock.lock();
    busy = false;
    // A push during the inline work wakes the stream's thread, which finds busy set and sleeps
    // again. Without the second wake-up below, that work would stay queued.
    if (queue.empty())
      done.notify_all();
    else
      cv.notify_all();  // queued behind this work meanwhile
    return true;
  }
  void push(std::function<void()> work) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(work));
    cv.notify_all();
  }
  // Must not be called from work running on this same stream: busy stays set until that work
  // returns, so the wait would not end.
  void sync() {
    std::unique_lock lock(mu);
    // Waits only for work queued on this stream (copies and the functions
    // the host queues), each of which ends by itself; the service bounds its
    // synchronizes from outside.
    done.wait(lock, [&] { return queue.empty() && !busy; });
  }
  bool idle() {
    std::lock_guard lock(mu);
    return queue.empty() && !busy;
  }
};

namespace {

// Guards the set of live streams. Where both locks are held, this one is taken before a stream's
// own mutex; the reverse order could deadlock.
std::mutex streams_mu;
std::set<EmuStream*>& live_streams() {
  // Left allocated on purpose of lifetime: detached threads and late calls can still use the set
  // while static objects are destroyed.
  static auto* s = new std::set<EmuStream*>();
  return *s;
}

EmuStream* default_stream() {
  // Started once, on first use. The initialiser locks streams_mu, so the function must not be
  // called with that mutex held; resolve calls it before locking.
  static EmuStream* s = [] {
    auto* st = new EmuStream();
    st->start();
    std::lock_guard lock(streams_mu);
    live_streams().insert(st);
    return st;
  }();
  return s;
}

// Resolves a handle; null is the default stream. Null result: unknown handle.
EmuStream* resolve(cudaStream_t s) {
  if (s == nullptr) return default_stream();
  std::lock_guard lock(streams_mu);
  // The handle is looked up, not dereferenced, so a destroyed stream gives null instead of an
  // access to freed memory.
  return live_streams().count(s) ? s : nullptr;
}

// Runs all warps of all blocks and returns when they are done. A block of 100 threads needs 4
// warps, so a grid of 2 such blocks runs 8. Index 6 is then block 1, warp 2, with threadIdx.x at
// 64, the first lane of that warp.
void run_grid(dim3 grid, dim3 block, const std::function<void()>& body) {
  const unsigned blocks = grid.x * grid.y * grid.z;
  const unsigned threads = block.x * block.y * block.z;
  const unsigned warps = (threads + 31) / 32;
  std::vector<std::unique_ptr<std::barrier<>>> barriers;
  // One barrier per block, expecting each of its warps. They are held by pointer because a
  // std::barrier cannot be moved when the vector grows.
  for (unsigned b = 0; b < blocks; ++b) barriers.push_back(std::make_unique<std::barrier<>>(warps));
  // Warp threads are reused from launch to launch: everything a warp's thread
  // keeps for it is set at its start and cleared at its end.
  emu_cuda::run_on_warp_threads(blocks * warps, [&](unsigned i) {
    const unsigned b = i / warps;
    const unsigned w = i % warps;
    threadIdx = dim3(w * 32);
    blockIdx = dim3(b);
    blockDim = block;
    gridDim = grid;
    last_error = cudaSuccess;
    block_barrier = barriers[b].get();
    body();
    // Cleared before the thread goes back to the pool; otherwise the next warp on it would inherit
    // these registrations.
    warp_watches.clear();
    block_barrier->arrive_and_drop();  // a finished warp never holds its block at a barrier
    block_barrier = nullptr;
  });
}

// Queues a plain memory copy on a stream. Just the pointers are captured, so both buffers must
// stay valid until the stream has been synchronized.
cudaError_t copy_on(cudaStream_t stream, void* dst, const void* src, size_t count) {
  EmuStream* s = resolve(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  if (count && (!dst || !src)) return fail(cudaErrorInvalidValue);
  auto copy = [dst, src, count] { std::memcpy(dst, src, count); };
  // If the stream falls idle between the two calls, the push is still right: its thread wakes and
  // runs the copy.
  if (!s->run_if_idle(copy)) s->push(copy);
  return cudaSuccess;
}

}  // namespace

void emu_cuda_syncthreads() {
  if (block_barrier) block_barrier->arrive_and_wait();
}

// Holds the warp while the GPU is stalled, then sleeps. The configured pause wins over the
// argument: with the default 5000 the sleep is 5 ms whatever is asked, while with 0 a request of
// 2500 ns becomes 3 microseconds.
void emu_cuda_pause(unsigned nanoseconds) {
  std::unique_lock lock(state().mu);
  state().stall_cv.wait(lock, [] { return !state().stalled; });
  const unsigned us = state().config.poll_pause_us;
  // Released before the sleep; a polling warp holding it would block the API calls of other
  // threads.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::microseconds(us ? us : nanoseconds / 1000 + 1));
}

void emu_cuda_threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

namespace {

namespace wake = kavro::emu::wake;
// Device code passes the kind as a plain int and source casts it unchecked, so the enumerators
// must keep these numbers.
static_assert(static_cast<int>(wake::SourceKind::DG_SUBMIT) == 0 && static_cast<int>(wake::SourceKind::DG_COMPLETE) == 1 &&
              static_cast<int>(wake::SourceKind::PD_SUBMIT) == 2 && static_cast<int>(wake::SourceKind::PD_COMPLETE) == 3 &&
              static_cast<int>(wake::SourceKind::IPC_PAGE) == 4 && static_cast<int>(wake::SourceKind::CLOCK) == 5);

wake::Source source(int kind, unsigned a, unsigned b) {
  return wake::Source{static_cast<wake::SourceKind>(kind), a, b};
}

}  // namespace

// The registration belongs to this thread's warp and lasts until emu_cuda_unwatch_all or the end
// of the warp. The word must remain valid that long.
void emu_cuda_watch(unsigned* word, int kind, unsigned a, unsigned b) {
  warp_watches.emplace_back(source(kind, a, b), word);
}

void emu_cuda_unwatch_all() { warp_watches.clear(); }

void emu_cuda_stall_point() {
  // The usual case costs one atomic load and no lock. A stall set just after it takes effect at
  // the warp's next stall point.
  if (!state().stalled.load(std::memory_order_acquire)) return;
  std::unique_lock lock(state().mu);
  state().stall_cv.wait(lock, [] { return !state().stalled; });
}

// The stall is checked first, so time spent stalled does not count against max_ns. The other warp
// waits below follow the same order.
void emu_cuda_wait(const unsigned* word, unsigned seen, unsigned max_ns) {
  emu_cuda_stall_point();
  wake::wait(word, seen, std::chrono::nanoseconds(max_ns));
}

unsigned emu_cuda_poll(const unsigned* word, unsigned seen, unsigned max_ns) {
  emu_cuda_stall_point();
  // The count of the duration that wake::poll returns, cut to 32 bits.
  return static_cast<unsigned>(wake::poll(word, seen, std::chrono::nanoseconds(max_ns)).count());
}

void emu_cuda_park(const unsigned* word, unsigned seen, unsigned max_ms) {
  emu_cuda_stall_point();
  wake::wait(word, seen, std::chrono::milliseconds(max_ms));  // bounded: max_ms
}

// Has no stall point, unlike the warp waits: a hung GPU must not hold up host threads.
void emu_cuda_host_wait(const unsigned* word, unsigned seen, unsigned max_ns) {
  // Bounded by max_ns, which the caller keeps short.
  wake::wait(word, seen, std::chrono::nanoseconds(max_ns));
}

unsigned emu_cuda_now_ms() {
  // The 32-bit value wraps after about 49.7 days, so elapsed time is to be taken as an unsigned
  // difference: 5 - 4294967290 gives 11.
  return static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kavro::emu::clock::now()).count());
}

void emu_cuda_notify(int kind, unsigned a, unsigned b) { wake::notify(source(kind, a, b)); }

void emu_cuda_wake(unsigned* word) { wake::notify_all(word); }

void emu_cuda_ring(unsigned* doorbell, unsigned value, int kind, unsigned a, unsigned b) {
  wake::ring(doorbell, value, source(kind, a, b));
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (auto e = injected("cudaGetDeviceCount")) return e;
  std::lock_guard lock(state().mu);
  *count = state().config.device_count;
  // The count is written in both cases; with zero devices the caller gets 0 together with
  // cudaErrorNoDevice.
  return *count > 0 ? cudaSuccess : fail(cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device) {
  if (auto e = injected("cudaSetDevice")) return e;
  std::lock_guard lock(state().mu);
  if (device < 0 || device >= state().config.device_count) return fail(cudaErrorInvalidDevice);
  // Kept in the shared state, so the choice of one thread is seen by the others.
  state().current_device = device;
  return cudaSuccess;
}

// Neither logged nor open to injected failures, like cudaStreamQuery.
cudaError_t cudaGetDevice(int* device) {
  std::lock_guard lock(state().mu);
  *device = state().current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
  if (auto e = injected("cudaSetDeviceFlags")) return e;
  std::lock_guard lock(state().mu);
  state().device_flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (auto e = injected("cudaGetDeviceProperties")) return e;
  std::lock_guard lock(state().mu);
  const auto& c = state().config;
  if (device < 0 || device >= c.device_count) return fail(cudaErrorInvalidDevice);
  // Cleared first so that the name ends in a zero byte: strncpy below copies at most one byte less
  // than the array holds.
  std::memset(prop, 0, sizeof(*prop));
  std::strncpy(prop->name, "Emulated GPU", sizeof(prop->name) - 1);
  std::memcpy(prop->uuid.bytes, c.uuid, 16);
  prop->major = c.major;
  prop->minor = c.minor;
  prop->multiProcessorCount = c.multiprocessors;
  prop->pciDomainID = c.pci_domain;
  prop->pciBusID = c.pci_bus;
  prop->pciDeviceID = c.pci_device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  // The attribute's number is the detail, so a failure for the opt-in limit alone is queued as
  // "cudaDeviceGetAttribute:97".
  if (auto e = injected("cudaDeviceGetAttribute", std::to_string(static_cast<int>(attr)))) return e;
  std::lock_guard lock(state().mu);
  switch (attr) {
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = state().config.max_shared_per_block; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = state().config.max_shared_per_block_optin; return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  if (auto e = injected("cudaDeviceGetLimit")) return e;
  std::lock_guard lock(state().mu);
  *value = state().stack_limit;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  if (auto e = injected("cudaDeviceSetLimit")) return e;
  std::lock_guard lock(state().mu);
  // Stored as given; cudaDeviceGetLimit reports exactly this value until the next change or reset.
  state().stack_limit = value;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  if (auto e = injected("cudaDriverGetVersion")) return e;
  std::lock_guard lock(state().mu);
  *version = state().config.driver_version;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (auto e = injected("cudaDeviceSynchronize")) return e;
  std::vector<EmuStream*> all;
  {
    std::lock_guard lock(streams_mu);
    all.assign(live_streams().begin(), live_streams().end());
  }
  // Done before the loop and without streams_mu, because default_stream may have to take that
  // mutex on first use.
  default_stream()->sync();
  for (EmuStream* s : all) {
    // A stream from the snapshot may have been destroyed since, so it is looked up again. Holding
    // the mutex through sync keeps it alive: destruction has to erase it from the set first. Other
    // calls that look up or create a stream wait meanwhile.
    std::lock_guard lock(streams_mu);
    if (live_streams().count(s)) s->sync();
  }
  return cudaSuccess;
}

// Reading clears the error, so a second call returns success; cudaPeekAtLastError leaves it in
// place.
cudaError_t cudaGetLastError() {
  cudaError_t e = last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

const char* cudaGetErrorString(cudaError_t err) {
  switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    default: return "unknown error";
  }
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  *ptr = nullptr;
  if (auto e = injected("cudaMalloc")) return e;
  // Rounded up to the alignment plus 256 spare bytes: 1 and 256 both take 512, 257 takes 768. A
  // size of 0 still gets a block and an address of its own.
  void* p = std::aligned_alloc(256, (size + 255) / 256 * 256 + 256);
  if (!p) return fail(cudaErrorMemoryAllocation);
  std::lock_guard lock(state().mu);
  state().allocations[p] = size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  // Freeing null succeeds before anything is logged, so it cannot use up a failure queued for a
  // real free.
  if (!ptr) return cudaSuccess;
  if (auto e = injected("cudaFree")) return e;
  {
    std::lock_guard lock(state().mu);
    // Leaving the map marks the block as freed, so a repeated free or an unknown pointer is an
    // error and not a call of std::free.
    if (!state().allocations.erase(ptr)) return fail(cudaErrorInvalidValue);
  }
  std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  if (auto e = injected("cudaMemset")) return e;
  if (count && !ptr) return fail(cudaErrorInvalidValue);
  std::memset(ptr, value, count);
  return cudaSuccess;
}

// Copies at once in the caller's thread, without waiting for work queued on streams; a caller
// needing that order synchronizes first. The kind plays no part because device memory is host
// memory.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind) {
  if (auto e = injected("cudaMemcpy")) return e;
  if (count && (!dst || !src)) return fail(cudaErrorInvalidValue);
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind, cudaStream_t stream) {
  if (auto e = injected("cudaMemcpyAsync")) return e;
  return copy_on(stream, dst, src, count);
}

void emu_cuda::release_alias(const HostRange& range) {
  if (range.alias) munmap(range.alias, range.alias_length);
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) {
  if (auto e = injected("cudaHostRegister")) return e;
  if (!ptr || !size) return fail(cudaErrorInvalidValue);
  std::lock_guard lock(state().mu);
  auto& reg = state().registered_host;
  const char* p = static_cast<const char*>(ptr);
  // Registered ranges do not overlap, so the two neighbours of p suffice. With 100 to 200
  // registered, a new range 50 to 101 collides with its next neighbour and 150 to 160 with its
  // previous one, while one starting at 200 is accepted.
  auto next = reg.lower_bound(p);
  if (next != reg.end() && next->first < p + size) return fail(cudaErrorHostMemoryAlreadyRegistered);
  if (next != reg.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > p) return fail(cudaErrorHostMemoryAlreadyRegistered);
  }
  // The GPU's view is a second mapping of the same pages. Linux makes one only of
  // shared mappings, which is what DMA memory is here.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Mappings consist of whole pages. With 4096-byte pages, 0x1000 bytes at 0x5100 give start
  // 0x5000, delta 0x100 and a length of 0x2000.
  const uintptr_t start = reinterpret_cast<uintptr_t>(ptr) & ~(page - 1);
  const size_t delta = reinterpret_cast<uintptr_t>(ptr) - start;
  const size_t length = (delta + size + page - 1) / page * page;
  // With an old size of zero, mremap leaves the original mapping in place and adds another one.
  void* alias = mremap(reinterpret_cast<void*>(start), 0, length, MREMAP_MAYMOVE);
  if (alias == MAP_FAILED) return fail(cudaErrorInvalidValue);
  // Adding delta gives the device address the same offset within its page as the host address. The
  // page-aligned start and length are kept for munmap.
  reg[p] = emu_cuda::HostRange{size, static_cast<char*>(alias) + delta, alias, length};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  if (auto e = injected("cudaHostUnregister")) return e;
  std::lock_guard lock(state().mu);
  auto& reg = state().registered_host;
  // Needs the exact address that was registered; one inside the range is not found. Device
  // pointers into the range are invalid afterwards.
  auto it = reg.find(static_cast<const char*>(ptr));
  if (it == reg.end()) return fail(cudaErrorHostMemoryNotRegistered);
  emu_cuda::release_alias(it->second);
  reg.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** dev, void* host, unsigned) {
  *dev = nullptr;
  if (auto e = injected("cudaHostGetDevicePointer")) return e;
  std::lock_guard lock(state().mu);
  auto& reg = state().registered_host;
  const char* p = static_cast<const char*>(host);
  // Finds the last range starting at or before the address. An inner address is translated by its
  // offset, so host start + 0x40 gives device start + 0x40; the end of the range is excluded.
  auto it = reg.upper_bound(p);
  if (it == reg.begin()) return fail(cudaErrorInvalidValue);
  --it;
  if (p >= it->first + it->second.size) return fail(cudaErrorInvalidValue);
  *dev = it->second.device + (p - it->first);
  return cudaSuccess;
}

namespace {

// The common check of the symbol calls. An unknown symbol or a bad range is refused before the
// operation is logged, so it uses up no queued failure.
cudaError_t symbol_range(const void* symbol, size_t count, size_t offset, const char* op) {
  std::string name;
  {
    std::lock_guard lock(state().mu);
    auto it = state().vars.find(static_cast<const char*>(symbol));
    if (it == state().vars.end()) return fail(cudaErrorInvalidSymbol);
    // Compared by subtraction so that offset + count cannot wrap: in 64 bytes at offset 60, a
    // count of 4 fits and 5 does not.
    if (offset > it->second.size || count > it->second.size - offset) return fail(cudaErrorInvalidValue);
    name = it->second.name;
  }
  // Called after the block above has released the state's mutex, since record locks it again. The
  // variable's name becomes the detail, as in "cudaMemcpyToSymbol:nvme_qps".
  return injected(op, name);
}

}  // namespace

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind) {
  if (auto e = symbol_range(symbol, count, offset, "cudaMemcpyToSymbol")) return e;
  std::memmove(const_cast<char*>(static_cast<const char*>(symbol)) + offset, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind) {
  if (auto e = symbol_range(symbol, count, offset, "cudaMemcpyFromSymbol")) return e;
  std::memmove(dst, static_cast<const char*>(symbol) + offset, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind,
                                    cudaStream_t stream) {
  if (auto e = symbol_range(symbol, count, offset, "cudaMemcpyToSymbolAsync")) return e;
  // The range was checked at the call; the bytes are read when the stream gets to the copy.
  return copy_on(stream, const_cast<char*>(static_cast<const char*>(symbol)) + offset, src, count);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind,
                                      cudaStream_t stream) {
  if (auto e = symbol_range(symbol, count, offset, "cudaMemcpyFromSymbolAsync")) return e;
  return copy_on(stream, dst, static_cast<const char*>(symbol) + offset, count);
}

cudaError_t cudaGetSymbolAddress(void** dev, const void* symbol) {
  *dev = nullptr;
  // A zero-length range at offset 0 fits a variable of whatever size, so this checks just that the
  // symbol is registered.
  if (auto e = symbol_range(symbol, 0, 0, "cudaGetSymbolAddress")) return e;
  *dev = const_cast<void*>(symbol);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  *stream = nullptr;
  if (auto e = injected("cudaStreamCreate")) return e;
  auto* s = new EmuStream();
  s->start();
  std::lock_guard lock(streams_mu);
  live_streams().insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (auto e = injected("cudaStreamDestroy")) return e;
  {
    std::lock_guard lock(streams_mu);
    // Erasing first makes the handle unknown to later calls and lets a single destroy win. The
    // default stream, passed as null, cannot be destroyed.
    if (!stream || !live_streams().erase(stream)) return fail(cudaErrorInvalidResourceHandle);
  }
  std::lock_guard lock(stream->mu);
  stream->closing = true;  // the worker frees the stream after its queued work
  stream->cv.notify_all();
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (auto e = injected("cudaStreamSynchronize")) return e;
  EmuStream* s = resolve(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  s->sync();
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  EmuStream* s = resolve(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  // Not ready is an answer and not a failure, so it bypasses fail and leaves the last error alone.
  return s->idle() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  std::string name;
  {
    std::lock_guard lock(state().mu);
    auto it = state().functions.find(func);
    if (it == state().functions.end()) return fail(cudaErrorInvalidDeviceFunction);
    name = it->second.name;
  }
  // The lookup above serves to find the name for the log. Its lock is gone by now because record
  // takes the same one.
  if (auto e = injected("cudaFuncSetAttribute", name)) return e;
  std::lock_guard lock(state().mu);
  auto& fn = state().functions[func];
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    // Raises or lowers what emu_cuda_launch accepts as dynamic shared memory for this function, up
    // to the device's opt-in limit.
    if (value < 0 || value > state().config.max_shared_per_block_optin) return fail(cudaErrorInvalidValue);
    fn.max_dynamic_shared = value;
  } else if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
    // A percentage from 0 to 100, or -1 for no preference, which is also the value after
    // registration.
    if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
    fn.carveout = value;
  } else {
    return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  std::string name;
  {
    std::lock_guard lock(state().mu);
    auto it = state().functions.find(func);
    if (it == state().functions.end()) return fail(cudaErrorInvalidDeviceFunction);
    name = it->second.name;
  }
  if (auto e = injected("cudaFuncGetAttributes", name)) return e;
  std::lock_guard lock(state().mu);
  const auto& fn = state().functions[func];
  // Fields the emulation has no value for, such as sharedSizeBytes, stay zero.
  std::memset(attr, 0, sizeof(*attr));
  attr->localSizeBytes = fn.local_bytes;
  attr->maxThreadsPerBlock = fn.max_threads_per_block;
  attr->numRegs = fn.num_regs;
  attr->maxDynamicSharedSizeBytes = fn.max_dynamic_shared;
  attr->preferredShmemCarveout = fn.carveout;
  return cudaSuccess;
}

// Checks a launch as far as possible in the caller and queues the grid. Success means queued: the
// kernel may not have started when this returns.
cudaError_t emu_cuda_launch(const void* func, dim3 grid, dim3 block, size_t shmem, cudaStream_t stream,
                            std::function<void()> body) {
  emu_cuda::EmuFunction fn;
  {
    std::lock_guard lock(state().mu);
    auto it = state().functions.find(func);
    if (it == state().functions.end()) return fail(cudaErrorInvalidDeviceFunction);
    // Copied under the lock, so the checks below use one consistent set of limits.
    fn = it->second;
  }
  if (auto e = injected("launch", fn.name)) return e;
  // Multiplied in 64 bits: a grid of 65536 by 65536 would come out as 0 in 32 bits and be refused
  // as empty.
  const unsigned long long blocks = 1ull * grid.x * grid.y * grid.z;
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  if (blocks == 0 || threads == 0 || threads > 1024 || threads > static_cast<unsigned>(fn.max_threads_per_block))
    return fail(cudaErrorInvalidConfiguration);
  // The size is checked against the function's limit and goes no further; run_grid does not
  // receive it.
  if (shmem > static_cast<size_t>(fn.max_dynamic_shared)) return fail(cudaErrorInvalidValue);
  EmuStream* s = resolve(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  // Pushed even on an idle stream, unlike a copy: a kernel may run for long and must not hold the
  // launching thread.
  s->push([grid, block, body = std::move(body)] { run_grid(grid, block, body); });
  return cudaSuccess;
}

namespace {

struct PendingUnit {
  std::string name;
  EmuUnitCallback callback;
};

// Created on first use, so units can register during static initialisation, whatever order the
// files are initialised in.
std::vector<PendingUnit>& pending_units() {
  static auto* v = new std::vector<PendingUnit>();
  return *v;
}

int image_handle;

}  // namespace

// With three units in the image, the first two calls just queue and the third runs all three
// callbacks in order of arrival. The list has no lock, so units must register one at a time.
void emu_cuda_register_unit(const char* unit, int units_in_image, EmuUnitCallback callback) {
  auto& units = pending_units();
  units.push_back({unit, callback});
  if (static_cast<int>(units.size()) < units_in_image) return;
  // Empties both tables at exit, after which launches and symbol calls fail as unknown instead of
  // reaching into the program.
  std::atexit([] {
    std::lock_guard lock(state().mu);
    state().functions.clear();
    state().vars.clear();
  });
  for (const auto& u : units) u.callback(&image_handle);
  units.clear();
}

void emu_cuda_register_function(void*, const void* func, const char* name, int max_threads_per_block, int num_regs,
                                size_t local_bytes) {
  std::lock_guard lock(state().mu);
  auto& fn = state().functions[func];
  fn.name = name;
  // Zero or a negative number means no limit of its own, which leaves the general 1024 threads per
  // block.
  fn.max_threads_per_block = max_threads_per_block > 0 ? max_threads_per_block : 1024;
  fn.num_regs = num_regs;
  fn.local_bytes = local_bytes;
}

void emu_cuda_register_var(void*, const void* addr, const char* name, size_t size, bool constant) {
  std::lock_guard lock(state().mu);
  // Small variables may start with values (constants); large ones are zero.
  const char* bytes = static_cast<const char*>(addr);
  std::vector<char> initial;
  // This snapshot is what reload_variable restores, so registration must come before anything
  // changes the variable. An all-zero variable stores nothing, and a large one is not even read,
  // which leaves its pages untouched.
  if (size <= 65536 && std::any_of(bytes, bytes + size, [](char c) { return c != 0; })) initial.assign(bytes, bytes + size);
  state().vars[bytes] = emu_cuda::EmuVar{name, size, constant, std::move(initial)};
}
