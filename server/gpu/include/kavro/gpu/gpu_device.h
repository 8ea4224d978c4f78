// GPUDevice: the one GPU that carries the I/O path. It sets the device up
// (CUDA runtime, driver API, NVML), keeps the registry of host ranges mapped
// into the GPU, answers clock questions and reads and clears the GPU's
// consistency-check event list.
//
// The registry and the unmap queue are guarded by the device's own mutex (taken
// last in the service's lock order). Ranges a running grid may touch are
// released only through the unmap queue, drained while no grid runs. Clock
// calls come from the GPU thread; event-list calls from the worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kavro/gpu/dma_driver.h"
#include "kavro/gpu/ipc_layout.h"

class GPUDevice {
 public:
  // Null on any failure (logged). `ordinal` is the CUDA device the service uses.
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<DmaDriver> driver, int ordinal);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // 0, or -5 when the device cannot be made current for this thread.
  int set_current();

  // {host, GPU, physical} of the range, or all zeros on failure. Device
  // registers (a controller's doorbell page) pass ordinary_memory false.
  DMAAddr map_host(uint64_t phys_addr, uint64_t length, bool ordinary_memory);
  void queue_unmap(uint64_t phys_addr, uint64_t length);
  void unmap_host(uint64_t phys_addr, uint64_t length);
  void unmap_queued();

  // Current SM clock in MHz, 0 on failure.
  unsigned get_gpu_clock();
  // Locks the GPU clock (minimum = maximum = mhz); 0 or -5.
  int lock_gpu_clock(unsigned mhz);

  // Zeroes the first `count` events and the GPU's event count; 0, -22 or -5.
  int clear_event_list(uint32_t count);

  bool bar1_supported() const { return bar1_support_; }
  uint64_t bar1_base() const { return bar1_base_; }
  uint64_t bar1_size() const { return bar1_size_; }
  int ordinal() const { return ordinal_; }
  const std::string& pci_text() const { return pci_text_; }
  const std::string& nvml_id() const { return nvml_id_; }
  bool is_mapped(uint64_t phys_addr) const;
  bool is_queued(uint64_t phys_addr) const;
  size_t mapped_count() const;

 private:
  struct Mapping {
    uint64_t host_addr;
    uint64_t gpu_addr;
    uint64_t length;
  };
  GPUDevice() = default;
  void release(uint64_t phys_addr, const Mapping& m, uint64_t length);
  friend int fetch_event_list(GPUDevice& device, uint32_t& count, const uint64_t*& list);

  int pci_domain_ = 0;
  int pci_bus_ = 0;
  int pci_device_ = 0;
  int ordinal_ = 0;
  uint64_t bar1_base_ = 0;
  uint64_t bar1_size_ = 0;
  bool bar1_support_ = false;
  std::shared_ptr<DmaDriver> driver_;
  mutable std::mutex mu_;
  std::map<uint64_t, Mapping> registry_;
  std::map<uint64_t, Mapping> unmap_queue_;
  std::string nvml_id_;
  std::string pci_text_;
  uint64_t cc_event_nr_addr_ = 0;
  uint64_t cc_event_list_addr_ = 0;
  uint64_t event_buffer_[CC_EVENT_MAX] = {};
};

// Reads the GPU's consistency-check events: 0 with the count and the host
// buffer, otherwise an error with count 0 and a null list.
int fetch_event_list(GPUDevice& device, uint32_t& count, const uint64_t*& list);

// True when the GPU does not run the WDDM display model, or when the switch to
// TCC was made (reboot_needed is then set).
bool ensure_tcc_mode(int ordinal, bool& reboot_needed);

// Process-wide values set by GPUDevice::create.
int gpu_multiprocessor_count();
int gpu_compute_major();
// Tests: what creation would have stored.
void set_gpu_multiprocessor_count(int count);

// "GPU-" and the 16 UUID bytes as 8-4-4-4-12 lowercase hex digits.
std::string nvml_identity_text(const unsigned char uuid[16]);
// Domain, bus and device as "dddd:bb:dd.0".
std::string gpu_pci_text(int domain, int bus, int device);
