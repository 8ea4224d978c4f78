#include "kavro/emu/emu_gpu.h"

#include "emu_state.h"

namespace emu_cuda {

EmuState& state() {
  static EmuState* s = new EmuState();  // outlives static destructors of the GPU program
  return *s;
}

int record(const std::string& op, const std::string& detail) {
  EmuState& s = state();
  std::lock_guard lock(s.mu);
  s.ops.push_back(detail.empty() ? op : op + ":" + detail);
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
  auto it = s.vars.upper_bound(p);
  if (it == s.vars.begin()) return nullptr;
  --it;
  size_t off = static_cast<size_t>(p - it->first);
  if (off > it->second.size || len > it->second.size - off) return nullptr;
  if (offset_in_var) *offset_in_var = off;
  return &it->second;
}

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
  for (const auto& [start, range] : s.registered_host) emu_cuda::release_alias(range);
  s.registered_host.clear();
  s.locked_min = s.locked_max = 0;
  s.compute_mode = 0;
  s.primary_ctx_refs = 0;
  s.device_flags = 0;
  s.stack_limit = config.stack_limit;
  s.stalled = false;
  s.stall_cv.notify_all();
  for (auto& [addr, fn] : s.functions) {
    fn.max_dynamic_shared = 48 * 1024;
    fn.carveout = -1;
  }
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
  for (int i = 0; i < times; ++i) state().failures[op].push_back(error);
}

int EmuGpu::take_failure(const std::string& op, const std::string& detail) { return record(op, detail); }

void EmuGpu::log(std::string entry) {
  std::lock_guard lock(state().mu);
  state().ops.push_back(std::move(entry));
}

std::vector<std::string> EmuGpu::ops() const {
  std::lock_guard lock(state().mu);
  return state().ops;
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
    std::lock_guard lock(state().mu);
    state().stalled = stalled;
  }
  state().stall_cv.notify_all();
}

size_t EmuGpu::registered_ranges() const {
  std::lock_guard lock(state().mu);
  return state().registered_host.size();
}

}  // namespace emu_cuda
