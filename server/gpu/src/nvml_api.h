// NVML as the service uses it, loaded at run time: our own declarations of the
// few entry points called, resolved from the NVIDIA management library in the
// cuda build and from the emulated GPU otherwise. Results are NVML codes (0 ok).
#pragma once

namespace nvml {

using Device = void*;

constexpr int SUCCESS = 0;
constexpr int ERROR_LIBRARY_NOT_FOUND = 12;
constexpr int CLOCK_SM = 1;
constexpr int COMPUTEMODE_EXCLUSIVE_PROCESS = 3;
constexpr int DRIVER_WDDM = 0;
constexpr int DRIVER_TCC = 1;

struct Api {
  int (*init)();
  int (*device_get_handle_by_uuid)(const char* uuid, Device* device);
  int (*device_set_compute_mode)(Device device, int mode);
  int (*device_get_clock_info)(Device device, int type, unsigned* mhz);
  int (*device_set_gpu_locked_clocks)(Device device, unsigned min_mhz, unsigned max_mhz);
  int (*device_get_driver_model)(Device device, int* current, int* pending);
  int (*device_set_driver_model)(Device device, int model, unsigned flags);
  const char* (*error_string)(int result);
};

// Loads and initialises NVML once per process. Entry points that could not be
// resolved answer ERROR_LIBRARY_NOT_FOUND.
const Api& api();

}  // namespace nvml
