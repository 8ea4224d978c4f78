/*
 * Runs a PCI drive through the Kavro driver: binding, geometry, doorbells, reset, hot-plug and
 * health. The constructor binds the drive and starts the SMART thread paused; init_drive queries
 * the drive, fills the fields and lets the thread go. Doorbells are either forwarded or mapped for
 * the GPU from the drive's registers, and dblfwd_ picks the path in each doorbell method. The
 * thread leaves its readings in new_log_ under smart_mu_, and check_smart publishes them or treats
 * a query that hangs too long as a removal.
 */
#include "kavro/storage/nvme_pci_drive.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {
// Bytes 1 and 2 hold kelvin, low byte first: 0x2C and 0x01 give 300, so the result is 27 degrees
// Celsius.
int16_t smart_temperature(const uint8_t* log) {
  const uint16_t kelvin = static_cast<uint16_t>(log[1] | (log[2] << 8));
  return static_cast<int16_t>(kelvin - 273);
}
}  // namespace

// Domain sits from bit 24, bus from 16, device from 8 and function from 0: 0x1410200 prints as
// 0001:41:02.0.
std::string packed_bdf_string(uint64_t bdf) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", (bdf >> 24) & 0xFFFF, (bdf >> 16) & 0xFF, (bdf >> 8) & 0xFF,
                     bdf & 0xFF);
}

NVMePCIDrive::NVMePCIDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf)
    : KavroPhysicalDrive(ctx, conf) {
  // The drive's own flag wins over the options, and of these three cases only it sets
  // forced_dblfwd_, which leads to forcekmem_set after the bind.
  if (flags_ & kvapi::PDF_DBLFWD) {
    slog()->info("PD{}: Manually enabled doorbell forwarding", pd_id_);
    dblfwd_ = true;
    forced_dblfwd_ = true;
  } else if (ctx_.options && ctx_.options->get_bool("all_auto_dblfwd")) {
    slog()->info("PD{}: Enabled doorbell forwarding by config", pd_id_);
    dblfwd_ = true;
  } else if (ctx_.platform->cpu_brand().find("Xeon(R)") != std::string::npos && ctx_.options &&
             ctx_.options->get_bool("intel_auto_dblfwd")) {
    slog()->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id_);
    dblfwd_ = true;
  }

  // Looked up before the bind, while the inbox driver may still hold the drive; init_drive asks
  // again once the Kavro driver has it.
  ctx_.platform->nvme_get_devpath(guid_, &devpath_, NVME_ON_INBOX);
  if (ctx_.platform->nvme_bind(guid_) < 0) {
    update_state(PD_MODE_MISSING);
    return;
  }
  if (forced_dblfwd_) ctx_.platform->forcekmem_set(guid_);

  {
    // Both flags are set before the thread exists: without running_ it would end at once, and
    // unpaused it could query before init_drive has set the path.
    std::scoped_lock lock(smart_mu_);
    paused_ = true;
    running_ = true;
  }
  smart_thread_ = std::thread([this] { smart_worker(); });

  if (init_drive(PD_MODE_DERIVE) < 0) slog()->error("{}: init_drive failed", guid_);
  if (sed_unlock() < 0) {
    slog()->error("{}: SED unlock failed", guid_);
    update_state(PD_MODE_MISSING);
  } else {
    slog()->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id_, guid_, pd_state_str(state_),
                 nrq_, qlen_, lba_shift_, timeout_ms_);
  }
}

NVMePCIDrive::~NVMePCIDrive() {
  if (state_ != kvapi::PDS_MISSING) {
    if (dblfwd_ && instance_ >= 0) ctx_.platform->dblfw_clear(static_cast<uint32_t>(instance_));
    if (doorbell_mapped() && ctx_.gpu) ctx_.gpu->queue_unmap(db_map_.phys_addr, 4096);
  }
  if (ctx_.led) ctx_.led->release_pd_led(led_location());
  {
    // running_ changes under the mutex so the worker cannot miss the wake-up between its test and
    // its wait. The lock is gone before the join, because the worker needs it to finish.
    std::unique_lock lock(smart_mu_);
    if (running_) {
      running_ = false;
      lock.unlock();
      smart_cv_.notify_all();
    }
  }
  if (smart_thread_.joinable()) smart_thread_.join();
  slog()->info("PD{} destroyed: guid {}", pd_id_, guid_);
}

// Returns a negative code only when the query itself fails. A drive that answers but breaks a
// limit gives 0 and the MISSING state, so callers must look at state_ too. On either failure the
// SMART thread stays paused.
int NVMePCIDrive::init_drive(int mode) {
  // The SMART thread reads devpath_ only while not paused; keep it paused
  // while this changes the drive's identity fields.
  pause_smart();
  query_ = NvmeQueryInfo{};
  // Rounds the timeout up to whole seconds, one try for each: 2500 ms gives 3 tries, unless the
  // minimum is higher. A failed try is followed by a one-second sleep.
  const unsigned by_timeout = (timeout_ms_ + 999) / 1000;
  const unsigned attempts = by_timeout > NVME_QUERY_MIN_ATTEMPTS ? by_timeout : NVME_QUERY_MIN_ATTEMPTS;
  int rc = -5;
  for (unsigned i = 0; i < attempts; ++i) {
    rc = ctx_.platform->query_pci_nvme(guid_, &query_);
    if (rc == 0) break;
    ctx_.platform->sleep_sec(1);
  }

  bool failed = false;
  if (rc < 0) {
    slog()->error("nvme {} failed to query info", guid_);
    failed = true;
  } else if (query_.mdts < NVME_MIN_MDTS) {
    slog()->error("nvme {} has too small MDTS: {} pages", guid_, query_.mdts);
    failed = true;
  } else if (query_.mpsmin != 0) {
    slog()->error("nvme {} MPSMIN is not zero({})", guid_, query_.mpsmin);
    failed = true;
  } else if (query_.qlen < NVME_MIN_QLEN) {
    slog()->error("nvme {} has too small queue len: {}", guid_, query_.qlen);
    failed = true;
  } else if (query_.nrq < NVME_MIN_IO_QUEUES) {
    slog()->error("nvme {} supports too few I/O queues: {}", guid_, query_.nrq);
    failed = true;
  } else if (query_.lba_shift != 9 && query_.lba_shift != 12) {
    slog()->error("nvme {} LBA shift not supported: {}", guid_, query_.lba_shift);
    failed = true;
  } else if (!instance_in_range(query_.instance)) {
    // The IPC page and the descriptor table have room for driver numbers 0..31.
    slog()->error("nvme {} driver number out of range: {}", guid_, query_.instance);
    failed = true;
  }
  if (failed) {
    query_ = NvmeQueryInfo{};
    ctx_.platform->nvme_unbind_devpath(guid_, devpath_);
    update_state(PD_MODE_MISSING);
    return rc < 0 ? rc : 0;
  }

  // A missing slot address only costs the LED and slot lookup; the drive is still used.
  int src = ctx_.platform->get_slot_bdf_by_nqn(guid_, &slot_bdf_, NVME_ON_KAVRO);
  if (src < 0) {
    slog()->warn("Failed to get slot bdf: nqn {} rc {}", guid_, src);
  } else {
    slog()->info("PD{} guid: {} slot bdf: {}", pd_id_, guid_, packed_bdf_string(slot_bdf_));
    if (ctx_.led) {
      ctx_.led->query_led_reg(slot_bdf_, -1);
      ctx_.led->slot_of_bdf(slot_bdf_, slot_id_);
    }
  }
  ctx_.platform->nvme_get_devpath(guid_, &devpath_, NVME_ON_KAVRO);
  ctx_.platform->get_bdf_by_nqn(guid_, &dev_bdf_, NVME_ON_KAVRO);

  instance_ = static_cast<int>(query_.instance);
  model_ = query_.model;
  // Trailing white space is trimmed next. strchr also matches the terminating NUL, hence the
  // separate test for that character.
  serial_ = query_.serial;
  while (!serial_.empty() && std::strchr(" \t\r\n", serial_.back()) && serial_.back() != '\0') serial_.pop_back();
  uint64_t sects = query_.sectors;
  if (restricted_nr_sects_ != 0 && restricted_nr_sects_ < sects) sects = restricted_nr_sects_;
  // Rounds down to a multiple of 8 after any configured cap: 1005 becomes 1000.
  nr_sects_ = sects & ~uint64_t{7};
  // A drive has 65 descriptors in the table; more queues than that stay unused.
  nrq_ = query_.nrq > static_cast<uint32_t>(PD_MAX_QUEUES) ? PD_MAX_QUEUES : static_cast<int>(query_.nrq);
  qlen_ = query_.qlen > NVME_MAX_QLEN ? NVME_MAX_QLEN : query_.qlen;
  lba_shift_ = query_.lba_shift;
  timeout_ms_ = query_.timeout_ms;
  nsid_ = query_.nsid;
  // The driver can switch forwarding on but not off, so a choice made in the constructor survives
  // each new query.
  if (query_.forced_dblfwd) {
    dblfwd_ = true;
    forced_dblfwd_ = true;
    slog()->info("PD{} forced doorbell forward by driver", pd_id_);
  }
  update_state(mode);

  ctx_.platform->nvme_get_caps(devpath_, &caps_);
  uint8_t log[512] = {};
  if (ctx_.platform->nvme_get_smart(devpath_, log) == 0) {
    // The worker writes only new_log_, so this first reading goes straight to the published
    // fields. A failed reading is logged and does not fail the drive.
    std::memcpy(smart_log_, log, sizeof(log));
    temperature_ = smart_temperature(log);
    smart_valid_ = 1;
    slog()->trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
                  pd_id_, temperature_, log[0], log[3], log[4], log[5]);
  } else {
    slog()->error("PD{}: Failed to get S.M.A.R.T information", pd_id_);
  }
  if (flags_ & kvapi::PDF_VWC_OFF) disable_vwc(false);
  resume_smart();
  return 0;
}

// With forwarding the address comes from the shared memory slot of this driver number, so a drive
// without a valid instance gets -19. Otherwise it is the mapping made by setup_doorbell.
int NVMePCIDrive::get_doorbell(DMAAddr* out) {
  if (dblfwd_) {
    if (!ctx_.dma || !instance_in_range(instance_)) return -19;
    *out = ctx_.dma->pd_doorbell_addrs(instance_);
  } else {
    *out = db_map_;
  }
  return 0;
}

// Forwarded doorbells use a fixed stride of 4, whatever the drive reports. It must match the
// address that get_doorbell returns.
uint32_t NVMePCIDrive::get_doorbell_stride() { return dblfwd_ ? 4 : query_.db_stride; }

// Reports failure only through the MISSING state. Forwarding is set up per group, so the drive
// needs a valid dg_id_ before this call.
void NVMePCIDrive::setup_doorbell() {
  if (dblfwd_) {
    if (dg_id_ < 0 || dg_id_ >= PD_MAX_DGS) {
      slog()->error("PD{} incorrect DG id: {}", pd_id_, dg_id_);
      update_state(PD_MODE_MISSING);
      return;
    }
    const int rc = ctx_.platform->dblfw_setup(static_cast<uint32_t>(instance_), static_cast<uint32_t>(nrq_),
                                             static_cast<uint32_t>(dg_id_));
    if (rc < 0) {
      slog()->error("Failed to setup door bell forward for PD{}: {}", pd_id_, errno);
      update_state(PD_MODE_MISSING);
    }
    return;
  }
  if (doorbell_mapped() || query_.bar0 == 0 || !ctx_.gpu) return;
  slog()->debug("PD{}: mapping doorbell address", pd_id_);
  // NVMe doorbell registers start 4096 bytes into BAR0; one page from there is mapped.
  const DMAAddr m = ctx_.gpu->map_host(query_.bar0 + 4096, 4096);
  if (m.phys_addr == 0) {
    update_state(PD_MODE_MISSING);
    return;
  }
  db_map_ = m;
  slog()->debug("PD{}: mapped doorbell address", pd_id_);
}

void NVMePCIDrive::clear_doorbell() {
  if (dblfwd_) {
    ctx_.platform->dblfw_clear(query_.instance);
    return;
  }
  if (!doorbell_mapped()) return;
  slog()->debug("PD{}: unmapping doorbell address", pd_id_);
  if (ctx_.gpu) ctx_.gpu->queue_unmap(db_map_.phys_addr, 4096);
  // Forgetting the address lets a later setup_doorbell map it again.
  db_map_ = DMAAddr{};
  slog()->debug("PD{}: unmapped doorbell address", pd_id_);
}

int NVMePCIDrive::reset_drive() {
  pause_smart();
  // Forwarding is taken down before the controller resets and set up again only after the reset
  // succeeded.
  if (dblfwd_) ctx_.platform->dblfw_clear(static_cast<uint32_t>(instance_));
  const int rc = ctx_.platform->pci_nvme_reset(static_cast<uint32_t>(dg_id_), static_cast<uint32_t>(instance_));
  if (rc < 0) {
    slog()->error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  if (!doorbell_mapped() && dblfwd_) {
    ctx_.platform->dblfw_setup(static_cast<uint32_t>(instance_), static_cast<uint32_t>(nrq_),
                               static_cast<uint32_t>(dg_id_));
  }
  resume_smart();
  return 0;
}

// Leaves the SMART thread paused even on success; a later init_drive or reset_drive that succeeds
// resumes it.
int NVMePCIDrive::disable_drive() {
  pause_smart();
  if (dblfwd_) ctx_.platform->dblfw_clear(static_cast<uint32_t>(instance_));
  const int rc = ctx_.platform->pci_nvme_ctrler_disable(static_cast<uint32_t>(instance_));
  if (rc < 0) {
    slog()->error("Failed to disable PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  slog()->debug("Dealloc PD{}", pd_id_);
  if (state_ == kvapi::PDS_MISSING) {
    slog()->warn("Cannot dealloc missing PD");
    return -19;
  }
  // Without this capability the caller gets a distinct code and the drive is left untouched.
  if (!(caps_ & NVME_CAP_DEALLOC_READS_ZERO)) {
    slog()->debug("PD{} does not support dealloc", pd_id_);
    return PD_ERR_NOT_SUPPORTED;
  }
  const int rc = ctx_.platform->pci_nvme_dealloc(static_cast<uint32_t>(instance_));
  if (rc < 0) {
    slog()->error("Failed to dealloc PD{}", pd_id_);
    return rc;
  }
  slog()->debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMePCIDrive::get_vwc(bool* on) { return nvme_get_vwc(caps_, on); }

int NVMePCIDrive::disable_vwc(bool value) { return nvme_disable_vwc(caps_, value); }

int NVMePCIDrive::internal_io(InternalIoRequest& req) {
  // Overwrites whatever the caller put in these two fields, so a request always goes to this
  // drive.
  req.pd_id = static_cast<uint32_t>(pd_id_);
  req.instance = static_cast<uint32_t>(instance_);
  const int rc = ctx_.platform->pci_internal_io(req);
  if (rc != 0) slog()->error("Failed to do internal IO to PD{}: {}", pd_id_, rc);
  return rc;
}

int NVMePCIDrive::hot_plugged() {
  if (state_ != kvapi::PDS_MISSING) {
    slog()->debug("PD{} hotplugged in state {}", pd_id_, pd_state_str(state_));
    return PD_ERR_ALREADY;
  }
  int rc = init_drive(PD_MODE_REDERIVE);
  if (rc < 0) {
    slog()->error("{}: init_drive failed: {}", guid_, rc);
    return rc;
  }
  // A locked drive is unlocked once the driver holds it again and has given
  // it its instance, as at start-up.
  if (state_ != kvapi::PDS_MISSING && (rc = sed_unlock()) < 0) {
    slog()->error("{}: SED unlock failed", guid_);
    update_state(PD_MODE_MISSING);
    instance_ = -1;
    return rc;
  }
  slog()->info("PD{} hotplugged, state {}", pd_id_, pd_state_str(state_));
  return 0;
}

// Does not wait for the SMART thread, which matters because check_smart calls this while a query
// may still hang.
int NVMePCIDrive::hot_removed() {
  if (state_ == kvapi::PDS_MISSING) {
    slog()->warn("PD{} hotremoved in missing state {}", pd_id_, pd_state_str(state_));
    return PD_ERR_ALREADY;
  }
  update_state(PD_MODE_MISSING);
  instance_ = -1;
  return 0;
}

// Stops new queries but does not wait for one in flight. The worker tests paused_ and copies
// devpath_ under this same mutex, so once this returns the path may be changed.
void NVMePCIDrive::pause_smart() {
  std::scoped_lock lock(smart_mu_);
  paused_ = true;
}

// Does not wake the worker, so the next query comes when its current wait runs out.
void NVMePCIDrive::resume_smart() {
  std::scoped_lock lock(smart_mu_);
  paused_ = false;
}

void NVMePCIDrive::smart_worker() {
  slog()->debug("PD{}: SMART worker thread started", pd_id_);
  std::unique_lock lock(smart_mu_);
  uint64_t counter = 0;
  for (;;) {
    if (!running_) {
      slog()->debug("PD{}: SMART worker thread ended", pd_id_);
      return;
    }
    if (!paused_ && counter % SMART_QUERY_EVERY_TICKS == 0) {
      query_running_ = true;
      query_start_ = ctx_.platform->mono_sec();
      // The path is copied and the lock released for the query, so a drive that does not answer
      // blocks neither pause_smart nor check_smart.
      const std::string path = devpath_;
      lock.unlock();
      slog()->trace("PD{}: Getting SMART log...", pd_id_);
      uint8_t log[512] = {};
      const int err = ctx_.platform->nvme_get_smart(path, log);
      slog()->trace("PD{}: Got SMART log: err={}", pd_id_, err);
      lock.lock();
      query_running_ = false;
      query_start_ = 0;
      // A reading that arrives after the stop request is dropped, and a failed one leaves the last
      // good reading in place.
      if (running_ && err == 0) {
        std::memcpy(new_log_, log, sizeof(log));
        new_temperature_ = smart_temperature(log);
        new_log_valid_ = 1;
      }
    }
    // Ticks between queries do nothing: one wait covers them all, so an idle
    // service does not wake every drive's thread each second.
    const unsigned ticks = SMART_QUERY_EVERY_TICKS - counter % SMART_QUERY_EVERY_TICKS;
    // The steady clock keeps the wait independent of changes to the system time, and the predicate
    // ends it early only for a stop.
    smart_cv_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx_.smart_tick_ms) * ticks,
                         [this] { return !running_; });
    // Keeps counter a multiple of the period: with a period of 60 it goes 0, 60, 120, so each
    // wake-up is due for a query unless paused.
    counter += ticks;
  }
}

// Returns true only when it has just taken the drive out for a hanging query. Otherwise it
// publishes the latest finished reading, if there is one, and returns false.
bool NVMePCIDrive::check_smart() {
  slog()->trace("PD{}: Check SMART", pd_id_);
  if (!pd_state_is_usable(state_)) return false;
  {
    std::scoped_lock lock(smart_mu_);
    if (!query_running_) {
      if (new_log_valid_) {
        std::memcpy(smart_log_, new_log_, sizeof(new_log_));
        smart_valid_ = new_log_valid_;
        temperature_ = new_temperature_;
      }
      return false;
    }
    // The limit itself is still allowed: with 30 seconds, a query aged 30 goes on and one aged 31
    // counts as hung.
    if (ctx_.platform->mono_sec() - query_start_ <= SMART_TIMEOUT_SEC) return false;
    slog()->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id_);
  }
  // Runs after the block has released smart_mu_, so the state change does not hold up the worker.
  hot_removed();
  return true;
}

}  // namespace kavro::storage
