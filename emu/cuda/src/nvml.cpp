// Emulated NVML: one device, found by the identity text its CUDA UUID gives.
#include <cstdio>
#include <cstring>
#include <string>

#include "emu_state.h"
#include "kavro/emu/nvml_emu.h"

using emu_cuda::record;
using emu_cuda::state;

namespace {

constexpr int NVML_SUCCESS = 0;
constexpr int NVML_ERROR_INVALID_ARGUMENT = 2;
constexpr int NVML_ERROR_NOT_FOUND = 6;
constexpr int NVML_CLOCK_SM = 1;

// Just its address matters: it is the device handle given out, and is_device compares against it.
int device_token;
bool initialised = false;

// The bytes in order, as lower-case hex in groups of 4, 2, 2, 2 and 6. The result has 40
// characters and fits the buffer. It reads the configuration without locking, so the caller holds
// the state's mutex.
std::string identity_text() {
  const unsigned char* u = state().config.uuid;
  char buf[64];
  std::snprintf(buf, sizeof(buf),
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
                u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

bool is_device(void* dev) { return dev == &device_token; }

int emu_nvmlInit_v2() {
  // An injected code is returned unchanged, so failures queued for these functions must be NVML
  // codes, not CUDA ones.
  if (int e = record("nvmlInit_v2")) return e;
  std::lock_guard lock(state().mu);
  initialised = true;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceGetHandleByUUID(const char* uuid, void** device) {
  if (int e = record("nvmlDeviceGetHandleByUUID")) return e;
  std::lock_guard lock(state().mu);
  if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
  // An exact text comparison: upper-case hex or a missing "GPU-" prefix is not found, and *device
  // then stays as it was.
  if (identity_text() != uuid) return NVML_ERROR_NOT_FOUND;
  *device = &device_token;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceSetComputeMode(void* dev, int mode) {
  if (int e = record("nvmlDeviceSetComputeMode")) return e;
  // The handle is checked after record, so a call with a bad handle is still logged and still uses
  // up a queued failure.
  if (!is_device(dev)) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(state().mu);
  state().compute_mode = mode;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceGetClockInfo(void* dev, int type, unsigned* mhz) {
  if (int e = record("nvmlDeviceGetClockInfo")) return e;
  // The SM clock is the one type answered. Its value comes from the configuration and does not
  // follow the locked clocks.
  if (!is_device(dev) || type != NVML_CLOCK_SM) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(state().mu);
  *mhz = state().config.sm_clock_mhz;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceSetGpuLockedClocks(void* dev, unsigned min_mhz, unsigned max_mhz) {
  // The lower clock is the detail, so a failure can be queued for one setting, such as
  // "nvmlDeviceSetGpuLockedClocks:1200". The upper clock does not appear in the log.
  if (int e = record("nvmlDeviceSetGpuLockedClocks", std::to_string(min_mhz))) return e;
  // Equal values are allowed and pin the clock to a single frequency.
  if (!is_device(dev) || min_mhz > max_mhz) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(state().mu);
  state().locked_min = min_mhz;
  state().locked_max = max_mhz;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceGetDriverModel(void* dev, int* current, int* pending) {
  if (int e = record("nvmlDeviceGetDriverModel")) return e;
  if (!is_device(dev)) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(state().mu);
  *current = state().config.driver_model_current;
  *pending = state().config.driver_model_pending;
  return NVML_SUCCESS;
}

int emu_nvmlDeviceSetDriverModel(void* dev, int model, unsigned flags) {
  if (int e = record("nvmlDeviceSetDriverModel", std::to_string(model))) return e;
  if (!is_device(dev)) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(state().mu);
  // The current model stays until EmuGpu changes it, so a reader sees current and pending differ,
  // as before a reboot.
  state().config.driver_model_pending = model;
  return NVML_SUCCESS;
}

const char* emu_nvmlErrorString(int result) {
  switch (result) {
    case 0: return "Success";
    case 1: return "Uninitialized";
    case 2: return "Invalid Argument";
    case 3: return "Not Supported";
    case 4: return "Insufficient Permissions";
    case 6: return "Not Found";
    default: return "Unknown Error";
  }
}

}  // namespace

// The functions above have internal linkage and are reached through this table alone, so a new one
// needs an entry under its exact NVML name. The caller casts the pointer back and must use the
// same signature. An unknown name gives null, as a failed symbol lookup would.
void* emu_nvml_symbol(const char* name) {
  struct Entry {
    const char* name;
    void* fn;
  };
  static const Entry table[] = {
      {"nvmlInit_v2", reinterpret_cast<void*>(&emu_nvmlInit_v2)},
      {"nvmlDeviceGetHandleByUUID", reinterpret_cast<void*>(&emu_nvmlDeviceGetHandleByUUID)},
      {"nvmlDeviceSetComputeMode", reinterpret_cast<void*>(&emu_nvmlDeviceSetComputeMode)},
      {"nvmlDeviceGetClockInfo", reinterpret_cast<void*>(&emu_nvmlDeviceGetClockInfo)},
      {"nvmlDeviceSetGpuLockedClocks", reinterpret_cast<void*>(&emu_nvmlDeviceSetGpuLockedClocks)},
      {"nvmlDeviceGetDriverModel", reinterpret_cast<void*>(&emu_nvmlDeviceGetDriverModel)},
      {"nvmlDeviceSetDriverModel", reinterpret_cast<void*>(&emu_nvmlDeviceSetDriverModel)},
      {"nvmlErrorString", reinterpret_cast<void*>(&emu_nvmlErrorString)},
  };
  for (const auto& e : table)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  return nullptr;
}
