// The emulated driver's side of its controllers: which controller each instance
// gets, from what the driver reports about the drive.
#include <algorithm>
#include <filesystem>

#include "kavro/emu/driver/emu_driver.h"

namespace kavro::emu {

namespace {

// A fake drive has at most 2^31 sectors of 512 bytes.
constexpr std::uint64_t FAKE_DRIVE_BYTES = 1ull << 40;
constexpr std::uint32_t NVME_IO_QUEUES_MAX = 64;

}  // namespace

// Between 1 and 64: 0 CPUs give 1 queue, 8 give 8 and 128 give 64. Both the query reply and
// take_controller use this, so the reported count matches the controller's.
std::uint32_t EmuDriver::nvme_io_queues() const {
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(machine_.description().cpus, 1)),
                                 NVME_IO_QUEUES_MAX);
}

// The caller holds mu_ and has already filled the instance; on a negative result it must clear
// that instance again.
int EmuDriver::attach_controller_locked(int id, std::uint32_t queues) {
  Instance& inst = instances_[id];
  NvmeController::Config config;
  config.instance = static_cast<std::uint32_t>(id);
  config.queues = queues;
  config.max_transfer = MAX_TRANSFER_PAGES * DmaMemory::PAGE;
  config.timeout = DRIVE_TIMEOUT;
  config.image = inst.image;
  if (inst.kind == InstanceKind::NVME) {
    // The lookup goes by instance number, so the controller's entry must carry this id before the
    // call.
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const auto& kv) { return kv.second.instance == id; });
    if (it == controllers_.end()) return -2;
    const HostDevice& d = it->second.desc;
    config.lba_shift = d.props.count("lba_shift") ? static_cast<std::uint32_t>(std::stoi(d.props.at("lba_shift"))) : 9;
    // The doorbells start one page into the BAR, the same page that map() lets callers reach.
    config.register_doorbell = dma_->bar_paddr(it->second.slot) + DmaMemory::PAGE;
    config.register_stride = NVME_DOORBELL_STRIDE;
  } else if (inst.kind == InstanceKind::ALLOCATED) {
    std::string folder = std::filesystem::path(Machine::description_path()).parent_path().string();
    // Instance 3 gets images/fake3.img beside the machine description.
    inst.image = config.image = ImageFile::open(folder + "/images/fake" + std::to_string(id) + ".img", FAKE_DRIVE_BYTES);
    if (!inst.image) return -12;
  }
  if (!config.image) return -2;
  inst.controller = std::make_shared<NvmeController>(*dma_, std::move(config));
  return 0;
}

// The shared pointer keeps the controller alive for the caller even after its instance is cleared.
std::shared_ptr<NvmeController> EmuDriver::nvme_controller(int id) const {
  std::scoped_lock lock(mu_);
  if (id < 0 || id >= MAX_INSTANCES) return nullptr;
  return instances_[id].controller;
}

}  // namespace kavro::emu
