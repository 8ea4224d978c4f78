/*
 * Fills a table of function pointers once, on the first api() call, looking each name up in the
 * NVIDIA library or in the emulation, depending on the build. A name that is not found gets a stub
 * with the same signature, so every slot can be called without a null check.
 */
#include "nvml_api.h"

#include <mutex>

#if defined(KAVRO_GPU_CUDA)
#include "kavro/os/library_loader.h"
#else
#include "kavro/emu/nvml_emu.h"
#endif

namespace nvml {
namespace {

int missing0() { return ERROR_LIBRARY_NOT_FOUND; }
int missing_handle(const char*, Device*) { return ERROR_LIBRARY_NOT_FOUND; }
int missing_int(Device, int) { return ERROR_LIBRARY_NOT_FOUND; }
int missing_clock(Device, int, unsigned*) { return ERROR_LIBRARY_NOT_FOUND; }
int missing_lock(Device, unsigned, unsigned) { return ERROR_LIBRARY_NOT_FOUND; }
int missing_model(Device, int*, int*) { return ERROR_LIBRARY_NOT_FOUND; }
int missing_set_model(Device, int, unsigned) { return ERROR_LIBRARY_NOT_FOUND; }
const char* missing_text(int result) { return result == 0 ? "Success" : "NVML Shared Library Not Found"; }

void* resolve(const char* name) {
#if defined(KAVRO_GPU_CUDA)
#ifdef _WIN32
  // Being a function-local static, the handle is loaded on the first lookup and reused for the
  // later ones.
  static void* lib = kavro::os::load_library("nvml.dll");
#else
  static void* lib = kavro::os::load_library("libnvidia-ml.so.1");
#endif
  return kavro::os::library_symbol(lib, name);
#else
  return emu_nvml_symbol(name);
#endif
}

// F is deduced from both the slot and the fallback, so a stub whose signature differs from its
// slot does not compile.
template <typename F>
void bind(F& slot, const char* name, F fallback) {
  void* sym = resolve(name);
  slot = sym ? reinterpret_cast<F>(sym) : fallback;
}

}  // namespace

const Api& api() {
  static const Api loaded = [] {
    Api a{};
    bind(a.init, "nvmlInit_v2", &missing0);
    bind(a.device_get_handle_by_uuid, "nvmlDeviceGetHandleByUUID", &missing_handle);
    bind(a.device_set_compute_mode, "nvmlDeviceSetComputeMode", &missing_int);
    bind(a.device_get_clock_info, "nvmlDeviceGetClockInfo", &missing_clock);
    bind(a.device_set_gpu_locked_clocks, "nvmlDeviceSetGpuLockedClocks", &missing_lock);
    bind(a.device_get_driver_model, "nvmlDeviceGetDriverModel", &missing_model);
    bind(a.device_set_driver_model, "nvmlDeviceSetDriverModel", &missing_set_model);
    bind(a.error_string, "nvmlErrorString", &missing_text);
    // Comes after the binds because it calls through the table; the slot holds missing0 when the
    // symbol was not found.
    a.init();
    return a;
  }();
  return loaded;
}

}  // namespace nvml
