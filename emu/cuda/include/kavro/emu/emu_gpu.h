// The one emulated GPU of the process: its configuration (what the device
// reports), injected failures and the operation log. Tests set it up before
// they create a GPUDevice and inspect it afterwards.
//
// All members are thread-safe (one internal mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu_cuda {

struct EmuGpuConfig {
  int device_count = 1;
  int multiprocessors = 84;
  int major = 8;
  int minor = 6;
  int pci_domain = 0;
  int pci_bus = 0x3b;
  int pci_device = 0;
  unsigned char uuid[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                            0x72, 0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9};
  int driver_version = 12080;
  size_t stack_limit = 1024;
  int max_shared_per_block = 49152;
  int max_shared_per_block_optin = 101376;
  bool p2p_tokens = true;          // cuPointerGetAttribute(P2P_TOKENS) succeeds
  unsigned sm_clock_mhz = 1800;    // what NVML reports as the SM clock
  int driver_model_current = 1;    // NVML: 0 WDDM, 1 TCC
  int driver_model_pending = 1;
  unsigned poll_pause_us = 5000;   // CPU sleep of a polling warp
};

class EmuGpu {
 public:
  static EmuGpu& instance();

  // Restores a fresh device: the given configuration, no injected failures,
  // an empty log, no locked clock, no registered host memory, and the program
  // as freshly loaded (reload_program).
  void reset(const EmuGpuConfig& config = EmuGpuConfig{});
  // Every variable of the registered program back to its contents at load, as
  // a new service process finds them. No kernel may run.
  void reload_program();
  EmuGpuConfig config() const;
  void set_sm_clock(unsigned mhz);
  void set_driver_model(int current, int pending);

  // The next `times` calls of operation `op` fail with `error` (a CUDA,
  // driver-API or NVML code by the operation's kind). `op` is the function
  // name, optionally followed by ":" and a symbol or kernel name
  // ("cudaMemcpyToSymbol:nvme_qps", "launch:gpu_k2").
  void fail(const std::string& op, int error, int times = 1);
  // Consumes one injected failure of op (or op:detail); 0 when none.
  int take_failure(const std::string& op, const std::string& detail = {});

  void log(std::string entry);
  // The newest operations recorded (at most 4096), oldest first.
  std::vector<std::string> ops() const;
  void clear_ops();

  // What NVML has been told.
  unsigned locked_clock_min() const;
  unsigned locked_clock_max() const;
  int compute_mode() const;
  void set_locked_clocks(unsigned min, unsigned max);
  void set_compute_mode(int mode);

  // Number of host ranges currently registered (cudaHostRegister).
  size_t registered_ranges() const;

  // Threads kept to run warps, running or parked: the most warps that have
  // run at the same time, however many grids were launched.
  size_t warp_threads() const;

  // A hung GPU: while stalled, every polling warp stays in its pause.
  void stall_warps(bool stalled);

 private:
  void reload_locked();
};

}  // namespace emu_cuda
