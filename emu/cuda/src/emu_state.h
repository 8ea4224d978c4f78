// Internal state of the emulated GPU shared by the runtime, driver API and
// NVML emulations. Guarded by EmuState::mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/emu/emu_gpu.h"

namespace emu_cuda {

struct EmuFunction {
  std::string name;
  int max_threads_per_block = 1024;
  int num_regs = 0;
  size_t local_bytes = 0;
  int max_dynamic_shared = 48 * 1024;
  int carveout = -1;
};

struct EmuVar {
  std::string name;
  size_t size = 0;
  bool constant = false;
  std::vector<char> initial;  // its contents when the program loaded; empty: all zero
};

// Host memory registered with the GPU. The GPU reaches it at an address of its
// own: a second mapping of the same pages, so that code handing a host address
// to the GPU (or the other way round) breaks here as it would on the machine.
struct HostRange {
  size_t size = 0;
  char* device = nullptr;  // the GPU's address of the range's start
  void* alias = nullptr;   // the second mapping (page aligned) and its length
  size_t alias_length = 0;
};

// Drops the GPU's mapping of a range.
void release_alias(const HostRange& range);

struct EmuState {
  std::mutex mu;
  EmuGpuConfig config;
  std::map<std::string, std::vector<int>> failures;  // op -> queued error codes
  // The newest operations only: a service runs for months, and its
  // supervision alone records a few every tick.
  static constexpr size_t OPS_KEPT = 4096;
  std::deque<std::string> ops;
  void add_op(std::string op) {
    if (ops.size() == OPS_KEPT) ops.pop_front();
    ops.push_back(std::move(op));
  }
  std::map<const void*, size_t> allocations;        // cudaMalloc / cuMemAlloc
  std::map<const char*, HostRange, std::less<>> registered_host;  // by host start
  std::map<const void*, EmuFunction> functions;
  std::map<const char*, EmuVar, std::less<>> vars;   // by address
  unsigned locked_min = 0;
  unsigned locked_max = 0;
  int compute_mode = 0;
  int primary_ctx_refs = 0;
  int current_device = 0;
  unsigned device_flags = 0;
  size_t stack_limit = 0;
  std::atomic<bool> stalled{false};  // written under mu; read without it on the fast path
  std::condition_variable stall_cv;
};

EmuState& state();

// Looks up an injected failure under the state lock; logs the operation.
int record(const std::string& op, const std::string& detail = {});

// The registered variable that contains [addr, addr + len), or null.
const EmuVar* find_var(const void* addr, size_t len, size_t* offset_in_var);

}  // namespace emu_cuda
