/*
 * Holds the single device state of the process and the functions that configure, break, observe
 * and reset it. The emulated API calls pass through record, which logs the operation and hands
 * back a queued failure, if there is one, before the call does its work. Tests queue those
 * failures with fail and read the log with ops. Most functions take the state's mutex themselves
 * and it is not recursive, so none of these may be called with it held; find_var and reload_locked
 * are the exceptions and rely on the caller's lock.
 */
#include "kavro/emu/emu_gpu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "emu_state.h"
#include "warp_pool.h"

namespace emu_cuda {

EmuState& state() {
  static EmuState* s = new EmuState();  // outlives static destructors of the GPU program
  return *s;
}

// A call is logged once, before its outcome is known, so failed operations appear in the log as
// well. At most one queued failure is consumed per call.
int record(const std::string& op, const std::string& detail) {
  EmuState& s = state();
  std::lock_guard lock(s.mu);
  s.add_op(detail.empty() ? op : op + ":" + detail);
  // The specific key goes first: record("launch", "gpu_k2") tries "launch:gpu_k2" and falls back
  // to "launch". A failure queued for the plain name therefore hits whichever call of that
  // operation comes next.
  for (const std::string& key : {detail.empty() ? std::string() : op + ":" + detail, op}) {
    if (key.empty()) continue;
    auto it = s.failures.find(key);
    if (it != s.failures.end() && !it->second.empty()) {
      int err = it->second.front();
      it->second.erase(it->second.begin());
      return err;
    }
  }
  return 0;
}

const EmuVar* find_var(const void* addr, size_t len, size_t* offset_in_var) {
  EmuState& s = state();
  const char* p = static_cast<const char*>(addr);
  // upper_bound gives the first variable starting after p, so the one before it is the sole
  // candidate to contain p.
  auto it = s.vars.upper_bound(p);
  if (it == s.vars.begin()) return nullptr;
  --it;
  size_t off = static_cast<size_t>(p - it->first);
  // Compared by subtraction so that off + len cannot wrap. In a variable of 100 bytes at offset
  // 90, a length of 10 passes and 11 does not.
  if (off > it->second.size || len > it->second.size - off) return nullptr;
  if (offset_in_var) *offset_in_var = off;
  return &it->second;
}

namespace {

// Zeroes the partial pages at both ends by hand and drops the whole pages between. With 4096-byte
// pages, 0x3000 bytes at 0x1100 give first 0x2000 and last 0x4000: 0xF00 bytes are written before,
// two pages dropped, 0x100 bytes written after.
void clear_device_memory(char* p, size_t n) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + n) / page * page;
  // No whole page lies inside, as with 0x200 bytes at 0x1100, where first is 0x2000 and last
  // 0x1000.
  if (first >= last) {
    std::memset(p, 0, n);
    return;
  }
  std::memset(p, 0, first - begin);
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0)
    std::memset(reinterpret_cast<void*>(first), 0, last - first);
  std::memset(reinterpret_cast<void*>(last), 0, begin + n - last);
}

// Back to its contents at load. Small variables, constants among them (which
// may lie in read-only memory), are only written where they differ.
void reload_variable(char* p, const EmuVar& var) {
  // The same bound as in emu_cuda_register_var, which saves no contents above it. Lowering it here
  // alone would zero variables that have saved contents.
  if (var.size > 65536) {
    clear_device_memory(p, var.size);
    return;
  }
  for (size_t i = 0; i < var.size; ++i) {
    const char want = var.initial.empty() ? 0 : var.initial[i];
    if (p[i] != want) p[i] = want;
  }
}

}  // namespace

EmuGpu& EmuGpu::instance() {
  static EmuGpu gpu;
  return gpu;
}

void EmuGpu::reset(const EmuGpuConfig& config) {
  EmuState& s = state();
  std::lock_guard lock(s.mu);
  s.config = config;
  s.failures.clear();
  s.ops.clear();
  // The map is the sole record of the second mappings, so they are unmapped before it is cleared.
  for (const auto& [start, range] : s.registered_host) emu_cuda::release_alias(range);
  s.registered_host.clear();
  s.locked_min = s.locked_max = 0;
  reload_locked();
  s.compute_mode = 0;
  s.primary_ctx_refs = 0;
  s.device_flags = 0;
  s.stack_limit = config.stack_limit;
  s.stalled = false;
  s.stall_cv.notify_all();
  // Functions stay registered; just what cudaFuncSetAttribute can change goes back to the defaults
  // of EmuFunction.
  for (auto& [addr, fn] : s.functions) {
    fn.max_dynamic_shared = 48 * 1024;
    fn.carveout = -1;
  }
}

void EmuGpu::reload_program() {
  std::lock_guard lock(state().mu);
  reload_locked();
}

// A freshly loaded program: every variable as it was at load, as in a new
// service process. Whole pages of the large pools are handed back rather than
// written, so they cost nothing.
void EmuGpu::reload_locked() {
  for (const auto& [addr, var] : state().vars) reload_variable(const_cast<char*>(addr), var);
}

EmuGpuConfig EmuGpu::config() const {
  std::lock_guard lock(state().mu);
  return state().config;
}

void EmuGpu::set_sm_clock(unsigned mhz) {
  std::lock_guard lock(state().mu);
  state().config.sm_clock_mhz = mhz;
}

void EmuGpu::set_driver_model(int current, int pending) {
  std::lock_guard lock(state().mu);
  state().config.driver_model_current = current;
  state().config.driver_model_pending = pending;
}

void EmuGpu::fail(const std::string& op, int error, int times) {
  std::lock_guard lock(state().mu);
  // New failures queue behind those already there and come out in that order. A count of zero or
  // less adds nothing.
  for (int i = 0; i < times; ++i) state().failures[op].push_back(error);
}

// Goes through record, so asking for a failure also adds the operation to the log.
int EmuGpu::take_failure(const std::string& op, const std::string& detail) { return record(op, detail); }

void EmuGpu::log(std::string entry) {
  std::lock_guard lock(state().mu);
  state().add_op(std::move(entry));
}

std::vector<std::string> EmuGpu::ops() const {
  std::lock_guard lock(state().mu);
  return {state().ops.begin(), state().ops.end()};
}

void EmuGpu::clear_ops() {
  std::lock_guard lock(state().mu);
  state().ops.clear();
}

unsigned EmuGpu::locked_clock_min() const {
  std::lock_guard lock(state().mu);
  return state().locked_min;
}
unsigned EmuGpu::locked_clock_max() const {
  std::lock_guard lock(state().mu);
  return state().locked_max;
}
int EmuGpu::compute_mode() const {
  std::lock_guard lock(state().mu);
  return state().compute_mode;
}
void EmuGpu::set_locked_clocks(unsigned min, unsigned max) {
  std::lock_guard lock(state().mu);
  state().locked_min = min;
  state().locked_max = max;
}
void EmuGpu::set_compute_mode(int mode) {
  std::lock_guard lock(state().mu);
  state().compute_mode = mode;
}
void EmuGpu::stall_warps(bool stalled) {
  {
    // The flag changes under the mutex so that a warp between testing it and going to sleep cannot
    // miss the wake-up below.
    std::lock_guard lock(state().mu);
    state().stalled = stalled;
  }
  state().stall_cv.notify_all();
}

size_t EmuGpu::registered_ranges() const {
  std::lock_guard lock(state().mu);
  return state().registered_host.size();
}

size_t EmuGpu::warp_threads() const { return warp_threads_started(); }

}  // namespace emu_cuda
