/*
 * Brings up one CUDA device for the service and keeps the registry of host memory mapped into it.
 * create selects the device, ties it to its NVML counterpart, checks its limits and resolves the
 * event variables that fetch_event_list and clear_event_list later copy. map_host enters a range
 * in the registry under its physical address; unmap_host removes it at once, while queue_unmap
 * leaves it usable until unmap_queued runs. Registry and queue share one mutex. The clock calls
 * and ensure_tcc_mode go through NVML, finding the device by its UUID text.
 */
#include "kavro/gpu/gpu_device.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "cuda_api.h"
#include "gpu_log.h"
#include "gpu_program.h"
#include "nvml_api.h"

namespace {

// Process-wide, not per device: a later create overwrites both values. They are stored before the
// compute capability is checked, so they can be set even when create returns null.
std::atomic<int> multiprocessor_count{0};
std::atomic<int> compute_major{0};

constexpr int MIN_STACK_BYTES = 4096;
constexpr int MIN_SHARED_BYTES = 49152;
// In the coding of cudaDriverGetVersion, 1000 * major + 10 * minor, so 11040 is CUDA 11.4.
constexpr int BAR1_PROBE_MIN_DRIVER = 11040;

// Used in this file only to print physical addresses as pointers; the result is not dereferenced.
void* as_ptr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

}  // namespace

int gpu_multiprocessor_count() { return multiprocessor_count.load(); }
int gpu_compute_major() { return compute_major.load(); }
void set_gpu_multiprocessor_count(int count) { multiprocessor_count = count; }

std::string nvml_identity_text(const unsigned char uuid[16]) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups, the text form by
    // which NVML looks a device up.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", uuid[i]);
  }
  return s;
}

std::string gpu_pci_text(int domain, int bus, int device) {
  // The numbers are printed in hexadecimal and the function is fixed at 0: domain 0, bus 101,
  // device 0 becomes 0000:65:00.0.
  return fmt::format("{:04x}:{:02x}:{:02x}.0", domain, bus, device);
}

std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<DmaDriver> driver, int ordinal) {
  auto log = gpu_log();
  const nvml::Api& nv = nvml::api();  // initialised once, before the first NVML call

  if (cudaSetDevice(ordinal) != cudaSuccess) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  if (cudaError_t rc = cudaSetDeviceFlags(cudaDeviceMapHost); rc != cudaSuccess) {
    log->error("Failed to set device flag: {}", static_cast<int>(rc));
    return nullptr;
  }
  if (cudaSetDevice(ordinal) != cudaSuccess) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  CUdevice cu_dev = 0;
  if (cuDeviceGet(&cu_dev, ordinal) != CUDA_SUCCESS) {
    log->error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext ctx = nullptr;
  if (cuDevicePrimaryCtxRetain(&ctx, cu_dev) != CUDA_SUCCESS) {
    log->error("Failed to retain primary context");
    return nullptr;
  }
  auto fail = [&](const std::string& message) -> std::shared_ptr<GPUDevice> {
    log->error("{}", message);
    cuDevicePrimaryCtxRelease(cu_dev);
    return nullptr;
  };

  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) return fail("Failed to get CUDA device properties");
  std::shared_ptr<GPUDevice> dev(new GPUDevice());
  dev->pci_domain_ = prop.pciDomainID;
  dev->pci_bus_ = prop.pciBusID;
  dev->pci_device_ = prop.pciDeviceID;
  dev->ordinal_ = ordinal;
  dev->driver_ = std::move(driver);
  dev->pci_text_ = gpu_pci_text(prop.pciDomainID, prop.pciBusID, prop.pciDeviceID);
  // CUDA ordinals and NVML indices can number the same GPUs differently, so the UUID is the link
  // between the two. The clock calls use this stored text to find the device again.
  dev->nvml_id_ = nvml_identity_text(reinterpret_cast<const unsigned char*>(prop.uuid.bytes));

  nvml::Device nvdev = nullptr;
  if (nv.device_get_handle_by_uuid(dev->nvml_id_.c_str(), &nvdev) != nvml::SUCCESS)
    return fail("Failed to get NVML Device");
  // Exclusive compute mode is optional: a refusal is logged and start-up goes on, unlike a failed
  // NVML lookup.
  if (nv.device_set_compute_mode(nvdev, nvml::COMPUTEMODE_EXCLUSIVE_PROCESS) != nvml::SUCCESS)
    log->info("Failed to set Exclusive Process Compute Mode");

  // BAR1 probe. The kernel driver of this platform cannot set BAR1 up, so a
  // positive probe still ends with BAR1 support off.
  bool bar1_possible = false;
  int driver_version = 0;
  if (cudaError_t rc = cudaDriverGetVersion(&driver_version); rc != cudaSuccess) {
    log->error("Failed to get driver version: {}", static_cast<int>(rc));
  } else if (driver_version >= BAR1_PROBE_MIN_DRIVER) {
    CUdeviceptr probe = 0;
    if (CUresult rc2 = cuMemAlloc(&probe, 1024); rc2 != CUDA_SUCCESS) {
      log->error("Failed to allocate device memory: {}", static_cast<int>(rc2));
    } else {
      // Only the success of the query counts; the tokens themselves are dropped. The small
      // allocation exists just to have a device address to ask about, and is freed at once.
      CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
      bar1_possible = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe) == CUDA_SUCCESS;
      cuMemFree(probe);
    }
  } else {
    log->info("Driver have page release bug: {}", driver_version);
  }
  log->info("GPU BAR1 support: {}", bar1_possible);
  if (bar1_possible) log->warn("Failed to setup bar1 support, disable bar1 support");
  dev->bar1_support_ = false;

  multiprocessor_count = prop.multiProcessorCount;
  compute_major = prop.major;
  // An explicit list, not a minimum: majors 9 to 11 are refused as well as those below 6.
  if (prop.major != 6 && prop.major != 7 && prop.major != 8 && prop.major != 12)
    return fail(fmt::format("Unsupported compute capability: {}.{}", prop.major, prop.minor));

  size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) return fail("Unable to get Stack Size");
  // The stack limit is only ever raised: a larger limit already in force is kept.
  if (stack < static_cast<size_t>(MIN_STACK_BYTES) &&
      cudaDeviceSetLimit(cudaLimitStackSize, MIN_STACK_BYTES) != cudaSuccess)
    return fail("Unable to set Stack Size");

  void* addr = nullptr;
  // gpu_symbol yields the host shadow of the variable, which the runtime translates into its
  // device address. Both addresses are looked up once here and reused for every later event copy.
  if (cudaError_t rc = cudaGetSymbolAddress(&addr, gpu_symbol("cc_event_nr")); rc != cudaSuccess)
    return fail(fmt::format("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(rc)));
  dev->cc_event_nr_addr_ = reinterpret_cast<uintptr_t>(addr);
  if (cudaError_t rc = cudaGetSymbolAddress(&addr, gpu_symbol("cc_event_list")); rc != cudaSuccess)
    return fail(fmt::format("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(rc)));
  dev->cc_event_list_addr_ = reinterpret_cast<uintptr_t>(addr);

  int shared = 0;
  int shared_optin = 0;
  if (cudaDeviceGetAttribute(&shared, cudaDevAttrMaxSharedMemoryPerBlock, ordinal) != cudaSuccess)
    return fail("Failed to get MaxSharedMemoryPerBlock attribute");
  if (cudaDeviceGetAttribute(&shared_optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, ordinal) != cudaSuccess)
    return fail("Failed to get MaxSharedMemoryPerBlockOptin attribute");
  log->info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared, shared_optin);
  // Both the default limit and the opt-in limit must reach 49152 bytes, so a device where only the
  // opt-in value is large enough is refused.
  if (shared < MIN_SHARED_BYTES || shared_optin < MIN_SHARED_BYTES) return fail("Not enough shared memory");

  log->info("GPU PCI Device: {}", dev->pci_text_);
  return dev;
}

GPUDevice::~GPUDevice() {
  // Queued releases run while the primary context is still held, because unregistering host memory
  // is itself a CUDA call.
  unmap_queued();
  auto log = gpu_log();
  log->debug("GPUDevice releasing primary ctx");
  CUdevice cu_dev = 0;
  if (cuDeviceGet(&cu_dev, ordinal_) != CUDA_SUCCESS) {
    log->error("Failed to get CUdevice");
    return;
  }
  cuDevicePrimaryCtxRelease(cu_dev);
}

// The current CUDA device is a per-thread setting, so a thread other than the one that ran create
// has to call this before its own runtime calls, as the event functions do.
int GPUDevice::set_current() {
  if (cudaError_t rc = cudaSetDevice(ordinal_); rc != cudaSuccess) {
    gpu_log()->error("Failed to set current CUDA device: {}", static_cast<int>(rc));
    return -5;
  }
  return 0;
}

// Returns the existing mapping when the same start address is asked for again with the same
// length. There is no reference count: two callers share one mapping, and a single unmap_host ends
// it for both. Failure gives an address triple with phys_addr 0, which DMASpace::create tests for.
DMAAddr GPUDevice::map_host(uint64_t phys_addr, uint64_t length, bool ordinary_memory) {
  auto log = gpu_log();
  // Held across the driver and CUDA calls as well, so two threads asking for the same range cannot
  // both map it.
  std::lock_guard lock(mu_);
  if (auto it = registry_.find(phys_addr); it != registry_.end()) {
    if (it->second.length == length) {
      log->debug("GPUDevice: {}~{} already mapped", as_ptr(phys_addr), length);
      unmap_queue_.erase(phys_addr);  // a pending release is cancelled
      return DMAAddr{it->second.host_addr, it->second.gpu_addr, phys_addr};
    }
    log->error("GPUDevice: {}~{} already mapped with different len {}", as_ptr(phys_addr), length,
               it->second.length);
    return DMAAddr{};
  }
  void* host = driver_->map_addr(phys_addr, length);
  if (host == nullptr) {
    log->error("GPUDevice: failed to mmap {}", as_ptr(phys_addr));
    return DMAAddr{};
  }
  unsigned flags = cudaHostRegisterPortable | cudaHostRegisterMapped;
  // Ranges that are not ordinary RAM, such as device registers, must be declared to CUDA as I/O
  // memory when registered.
  if (!ordinary_memory) flags |= cudaHostRegisterIoMemory;
  if (cudaError_t rc = cudaHostRegister(host, length, flags); rc != cudaSuccess) {
    log->error("Can not register host address: {}, rc = {}", host, static_cast<int>(rc));
    log->error("GPUDevice: failed to register host mem {}: phy={}, len={}", host, as_ptr(phys_addr), length);
    driver_->unmap_addr(phys_addr, host, length);
    return DMAAddr{};
  }
  void* gpu = nullptr;
  if (cudaError_t rc = cudaHostGetDevicePointer(&gpu, host, 0); rc != cudaSuccess) {
    // Undone in reverse order: CUDA must let go of the range before the driver removes the host
    // mapping underneath it.
    cudaHostUnregister(host);
    log->error("Failed to get device pointer for: {}, rc = {}", host, static_cast<int>(rc));
    log->error("GPUDevice: failed to register host mem {}: phy={}, len={}", host, as_ptr(phys_addr), length);
    driver_->unmap_addr(phys_addr, host, length);
    return DMAAddr{};
  }
  Mapping m{reinterpret_cast<uintptr_t>(host), reinterpret_cast<uintptr_t>(gpu), length};
  registry_[phys_addr] = m;
  return DMAAddr{m.host_addr, m.gpu_addr, phys_addr};
}

void GPUDevice::queue_unmap(uint64_t phys_addr, uint64_t length) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(phys_addr);
  if (it == registry_.end()) {
    gpu_log()->error("Physical address not mapped");
    return;
  }
  // Keyed by address, so queueing a range twice releases it once. The range stays mapped and
  // usable until unmap_queued, and a map_host with the same length before then takes it off the
  // queue. The length argument is only logged; the recorded one is used for the release.
  unmap_queue_[phys_addr] = it->second;
  gpu_log()->debug("GPUDevice: {}~{} queued for unmapping", as_ptr(phys_addr), length);
}

// Takes no lock itself, so the caller must hold mu_. The registry entry is erased here but the
// queue is left alone, which lets unmap_queued call this while walking the queue.
void GPUDevice::release(uint64_t phys_addr, const Mapping& m, uint64_t length) {
  cudaHostUnregister(reinterpret_cast<void*>(static_cast<uintptr_t>(m.host_addr)));
  driver_->unmap_addr(phys_addr, reinterpret_cast<void*>(static_cast<uintptr_t>(m.host_addr)), length);
  registry_.erase(phys_addr);
}

void GPUDevice::unmap_host(uint64_t phys_addr, uint64_t length) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(phys_addr);
  if (it == registry_.end()) {
    gpu_log()->error("Physical address not mapped");
    return;
  }
  unmap_queue_.erase(phys_addr);  // a queued release of a range already gone must not run later
  // The caller's length, not the recorded one, reaches the driver, so it must equal the length
  // given to map_host. The mapping is passed as a copy because release erases the entry it came
  // from.
  release(phys_addr, Mapping(it->second), length);
}

void GPUDevice::unmap_queued() {
  std::lock_guard lock(mu_);
  for (const auto& [phys, m] : unmap_queue_) {
    if (!registry_.count(phys)) continue;
    // m belongs to unmap_queue_, so it is still valid for the log line after the registry entry is
    // gone. The queue is cleared only after the loop, since erasing inside it would break the
    // iteration.
    release(phys, m, m.length);
    gpu_log()->debug("GPUDevice: {}~{} unmapped", as_ptr(phys), m.length);
  }
  unmap_queue_.clear();
}

bool GPUDevice::is_mapped(uint64_t phys_addr) const {
  std::lock_guard lock(mu_);
  return registry_.count(phys_addr) != 0;
}

bool GPUDevice::is_queued(uint64_t phys_addr) const {
  std::lock_guard lock(mu_);
  return unmap_queue_.count(phys_addr) != 0;
}

size_t GPUDevice::mapped_count() const {
  std::lock_guard lock(mu_);
  return registry_.size();
}

// Gives the SM clock in MHz, or 0 when NVML fails; refresh_gpu_clock takes 0 as no reading.
unsigned GPUDevice::get_gpu_clock() {
  const nvml::Api& nv = nvml::api();
  nvml::Device d = nullptr;
  if (int rc = nv.device_get_handle_by_uuid(nvml_id_.c_str(), &d); rc != nvml::SUCCESS) {
    gpu_log()->error("Failed to get NVML Device {}", nv.error_string(rc));
    return 0;
  }
  unsigned mhz = 0;
  if (int rc = nv.device_get_clock_info(d, nvml::CLOCK_SM, &mhz); rc != nvml::SUCCESS) {
    gpu_log()->error("Failed to get GPU clock {}", nv.error_string(rc));
    return 0;
  }
  return mhz;
}

int GPUDevice::lock_gpu_clock(unsigned mhz) {
  const nvml::Api& nv = nvml::api();
  nvml::Device d = nullptr;
  if (int rc = nv.device_get_handle_by_uuid(nvml_id_.c_str(), &d); rc != nvml::SUCCESS) {
    gpu_log()->error("Failed to get NVML Device {}", nv.error_string(rc));
    return -5;
  }
  // The same value is given as lower and upper bound, which pins the clock instead of limiting it
  // to a range.
  if (int rc = nv.device_set_gpu_locked_clocks(d, mhz, mhz); rc != nvml::SUCCESS) {
    gpu_log()->error("Failed to set GPU clock {}", nv.error_string(rc));
    return -5;
  }
  return 0;
}

// On success list points into the device's own event_buffer_, so it holds only until the next
// fetch or clear overwrites it. No lock is taken, so callers must not let fetch and clear overlap.
// Until everything has succeeded, count stays 0 and list null.
int fetch_event_list(GPUDevice& device, uint32_t& count, const uint64_t*& list) {
  count = 0;
  list = nullptr;
  auto log = gpu_log();
  if (int rc = device.set_current(); rc != 0) {
    log->error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  cudaStream_t stream = nullptr;
  if (cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    log->error("{} Failed to create copy stream, {}", "fetch_event_list", cudaGetErrorString(rc));
    return -5;
  }
  auto finish = [&](int result) {
    // A failed call can leave a copy pending that writes into the local n or the buffer, so the
    // stream is drained before it is destroyed and the function returns.
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
    return result;
  };
  uint32_t n = 0;
  cudaError_t rc = cudaMemcpyAsync(&n, reinterpret_cast<const void*>(static_cast<uintptr_t>(device.cc_event_nr_addr_)),
                                   sizeof(n), cudaMemcpyDeviceToHost, stream);
  if (rc == cudaSuccess) rc = cudaStreamSynchronize(stream);
  if (rc != cudaSuccess) {
    log->error("Failed to copy cc_event_nr, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  // No events is reported as -5 like a failure, so a return of 0 means at least one event.
  if (n == 0) return finish(-5);
  if (n > CC_EVENT_MAX) {  // a count from the GPU is bounded before it sizes a copy
    log->error("Reported invalid event number: {}", n);
    return finish(-5);
  }
  // n was bounded by CC_EVENT_MAX above; 3 events copy 24 bytes.
  rc = cudaMemcpyAsync(device.event_buffer_,
                       reinterpret_cast<const void*>(static_cast<uintptr_t>(device.cc_event_list_addr_)),
                       n * sizeof(uint64_t), cudaMemcpyDeviceToHost, stream);
  if (rc != cudaSuccess) {
    log->error("Failed to copy cc_event_list, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  if (rc = cudaStreamSynchronize(stream); rc != cudaSuccess) {
    log->error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  cudaStreamDestroy(stream);
  count = n;
  list = device.event_buffer_;
  return 0;
}

// Zeroes the first count list entries and then the GPU's event number. Entries past count keep
// their contents, so count should be the one fetch_event_list gave. A count of 0 still resets the
// number.
int GPUDevice::clear_event_list(uint32_t count) {
  auto log = gpu_log();
  if (count > CC_EVENT_MAX) {
    log->error("Invalid event number: {}", count);
    return -22;
  }
  if (int rc = set_current(); rc != 0) {
    log->error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  cudaStream_t stream = nullptr;
  if (cudaError_t rc = cudaStreamCreate(&stream); rc != cudaSuccess) {
    log->error("{} Failed to create copy stream, {}", "clear_event_list", cudaGetErrorString(rc));
    return -5;
  }
  auto finish = [&](int result) {
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
    return result;
  };
  // This wipes the buffer that a fetched list points to, so the caller must be done with that list
  // by now.
  std::memset(event_buffer_, 0, sizeof(event_buffer_));
  // Static, so the source of the asynchronous copy does not depend on this call's stack frame.
  static const uint32_t zero = 0;
  cudaError_t rc = cudaMemcpyAsync(reinterpret_cast<void*>(static_cast<uintptr_t>(cc_event_list_addr_)),
                                   event_buffer_, count * sizeof(uint64_t), cudaMemcpyHostToDevice, stream);
  if (rc != cudaSuccess) {
    log->error("Unable to zero out cc_event_list, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  // Copies in one stream run in order, so the number drops to zero only after the list entries
  // have been zeroed.
  rc = cudaMemcpyAsync(reinterpret_cast<void*>(static_cast<uintptr_t>(cc_event_nr_addr_)), &zero, sizeof(zero),
                       cudaMemcpyHostToDevice, stream);
  if (rc != cudaSuccess) {
    log->error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  if (rc = cudaStreamSynchronize(stream); rc != cudaSuccess) {
    log->error("Failed to synchronize stream after clear event list, {}", cudaGetErrorString(rc));
    return finish(-5);
  }
  cudaStreamDestroy(stream);
  return 0;
}

// True means the device is either not in WDDM mode or has accepted the switch to TCC;
// reboot_needed tells the two apart. On false it stays false.
bool ensure_tcc_mode(int ordinal, bool& reboot_needed) {
  auto log = gpu_log();
  reboot_needed = false;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) {
    log->error("Failed to get CUDA device properties");
    return false;
  }
  const nvml::Api& nv = nvml::api();
  const std::string id = nvml_identity_text(reinterpret_cast<const unsigned char*>(prop.uuid.bytes));
  nvml::Device d = nullptr;
  if (nv.device_get_handle_by_uuid(id.c_str(), &d) != nvml::SUCCESS) {
    log->error("Failed to get NVML Device");
    return false;
  }
  int current = 0;
  int pending = 0;
  if (nv.device_get_driver_model(d, &current, &pending) != nvml::SUCCESS) {
    log->error("Failed to Get DriverModel!");
    return false;
  }
  // Only the current model decides. If a switch is already pending but the machine has not
  // restarted, current is still WDDM, so TCC is requested again and a reboot is reported again.
  if (current != nvml::DRIVER_WDDM) return true;
  log->debug("Current not run at TCC mode.");
  if (nv.device_set_driver_model(d, nvml::DRIVER_TCC, 1) != nvml::SUCCESS) {
    log->error("Failed to set TCC Mode.");
    return false;
  }
  log->info("Set TCC mode success, Please rebbot OS.");
  reboot_needed = true;
  return true;
}
