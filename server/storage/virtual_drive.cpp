// A virtual drive's identity and its life in the kernel driver: start (the
// driver shows it as a disk), stop, resume, and the Windows disk path.
#include "kavro/storage/virtual_drive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kavro/os/driver_requests.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {

constexpr std::array<uint8_t, 4> NGUID_HEAD = {0x00, 0xAB, 0xCD, 0xEF};

// Space-padded, not terminated, as NVMe identify texts are.
template <size_t N>
void put_padded(char (&field)[N], const std::string& text) {
  // The fill comes first so that a short text keeps spaces behind it; text longer than N is cut to
  // N bytes.
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Bytes [first, first + count) of `out` take the low count*8 bits of v, most
// significant byte first.
template <size_t N>
void put_be(std::array<uint8_t, N>& out, size_t first, size_t count, uint64_t v) {
  // Walks backwards from the last byte: first 5, count 3 and v 0x010203 put 03 in out[7], 02 in
  // out[6] and 01 in out[5]. Nothing checks the range, so first + count must not exceed N.
  for (size_t i = 0; i < count; ++i) out[first + count - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The key packs the group id above the low 16 bits of the VD id: group 2 and VD 5 give 0x00020005.
// stop() and resume() name the drive to the driver by it. The group is read through its pointer by
// the other methods, so it must be valid whenever they run.
KavroVirtualDrive::KavroVirtualDrive(KavroDriveGroup* group_, const kvapi::VirtualDriveConfig& entry)
    : group(group_),
      dg_id(static_cast<uint32_t>(entry.dg_id())),
      vd_id(static_cast<uint32_t>(entry.vd_id())),
      key((static_cast<uint32_t>(entry.dg_id()) << 16) | (static_cast<uint32_t>(entry.vd_id()) & 0xFFFF)),
      block_offset(entry.block_offset()),
      block_num(entry.block_num()),
      nqn(entry.nqn()),
      model(entry.model()),
      serial(entry.serial()),
      fw_rev(entry.fw_rev()),
      uuid(entry.uuid()) {}

const DgContext& KavroVirtualDrive::ctx() const { return group->ctx; }

// Reads the serial as hexadecimal and leaves *out untouched on failure. stoull stops at the first
// character that is not a hex digit, so "12xy" yields 0x12, while text with no leading digits
// gives -22 and a value over 64 bits gives -34.
int KavroVirtualDrive::serial_id(uint64_t* out) const {
  try {
    *out = std::stoull(serial, nullptr, 16);
  } catch (const std::invalid_argument&) {
    slog()->error("DG{}: VD{} serial {}: invalid stoull argument", dg_id, vd_id, serial);
    return -22;
  } catch (const std::out_of_range&) {
    slog()->error("DG{}: VD{} serial {}: stoull argument out of range", dg_id, vd_id, serial);
    return -34;
  }
  return 0;
}

int KavroVirtualDrive::make_eui64(std::array<uint8_t, 8>* out) const {
  uint64_t sid = 0;
  if (int rc = serial_id(&sid); rc != 0) return rc;
  out->fill(0);
  std::copy(VD_COMPANY_ID.begin(), VD_COMPANY_ID.end(), out->begin());
  // Only the low 40 bits of the serial fit here, so serials that differ only above them get the
  // same EUI-64.
  put_be(*out, 3, 5, sid);
  return 0;
}

int KavroVirtualDrive::make_nguid(std::array<uint8_t, 16>* out) const {
  uint64_t sid = 0;
  if (int rc = serial_id(&sid); rc != 0) return rc;
  out->fill(0);
  std::copy(NGUID_HEAD.begin(), NGUID_HEAD.end(), out->begin());
  (*out)[4] = 0x00;
  // The serial is split around the company id: its top 24 bits go to bytes 5 to 7 and its low 40
  // bits to bytes 11 to 15, so all 64 bits are kept.
  put_be(*out, 5, 3, sid >> 40);
  std::copy(VD_COMPANY_ID.begin(), VD_COMPANY_ID.end(), out->begin() + 8);
  put_be(*out, 11, 5, sid);
  return 0;
}

// A return of 0 does not mean the drive is up: an inactive or still zeroing group is skipped with
// 0 as well. Only the started flag tells, and it is set after the driver has accepted the drive.
int KavroVirtualDrive::start() {
  const KavroDriveGroup& dg = *group;
  slog()->info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    slog()->warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg.state)) {
    slog()->warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, dg_state_str(dg.state));
    return 0;
  }
  if (dg.flags & kvapi::DGF_ZERO_INIT) {
    // Shown once the zero fill is done, so nobody reads the old contents.
    slog()->info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_str(dg.state));
    return 0;
  }

  // Value-initialised, so the bytes not written below stay zero.
  driver::VdCreatePayload p{};
  p.first_block = block_offset;
  p.blocks = block_num;
  p.dg_id = dg_id;
  p.vd_id = vd_id;
  p.dg_ready = (dg.state == kvapi::DGS_OPTIMAL || dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC) ? 1 : 0;
  const os::VdLimit limit = os::vd_create_limit(dg.mode, static_cast<int>(dg.members.size()));
  p.limit = limit.limit;
  p.limit_shift = limit.shift;
  // Holds the data drive count less one, so three data drives give 2; modes without parity pass 0.
  p.parity_data = (dg.mode == kvapi::DGM_RAID5 || dg.mode == kvapi::DGM_RAID6)
                      ? static_cast<uint32_t>(dg.data_drive_count() - 1)
                      : 0;
  // Copying at most one byte less than the field keeps a terminating zero from the initialised
  // payload, unlike the padded texts below.
  std::memcpy(p.nqn, nqn.data(), std::min(nqn.size(), sizeof(p.nqn) - 1));
  put_padded(p.model, model);
  put_padded(p.serial, serial);
  put_padded(p.firmware, fw_rev);
  std::array<uint8_t, 16> nguid{};
  std::array<uint8_t, 8> eui64{};
  // Both identifiers come from the serial, so one that does not parse ends the start before the
  // driver is called.
  if (int rc = make_nguid(&nguid); rc != 0) return rc;
  if (int rc = make_eui64(&eui64); rc != 0) return rc;
  std::memcpy(p.nguid, nguid.data(), nguid.size());
  std::memcpy(p.eui64, eui64.data(), eui64.size());
  p.redundant = dg.mode != kvapi::DGM_RAID0 ? 1 : 0;
  p.reserved0 = 0;
  p.no_forced_forward = dg.any_forced_forwarding ? 0 : 1;

  // Without a driver the call counts as failed with -5, and started stays false.
  const int rc = ctx().driver ? ctx().driver->vd_create(p) : -5;
  if (rc != 0) {
    slog()->error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  started = true;
  slog()->info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

int KavroVirtualDrive::stop() {
  slog()->info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    slog()->warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const int rc = ctx().driver ? ctx().driver->vd_destroy(key) : -5;
  if (rc != 0) {
    slog()->error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  // Cleared only once the driver has destroyed the drive, so after a failure the drive still
  // counts as started and stop() can be called again.
  started = false;
  slog()->info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

// Applies only to a started drive, and skips inactive or zeroing groups with 0 just as start()
// does.
int KavroVirtualDrive::resume() {
  const KavroDriveGroup& dg = *group;
  slog()->debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    slog()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg.state)) {
    slog()->warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, dg_state_str(dg.state));
    return 0;
  }
  if (dg.flags & kvapi::DGF_ZERO_INIT) {
    slog()->info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_str(dg.state));
    return 0;
  }
  const bool ready = dg.state == kvapi::DGS_OPTIMAL || dg.state == kvapi::DGS_INIT;
  // The readiness flag sits in bit 32, just above the 32-bit key: key 0x00020005 becomes
  // 0x100020005 when ready.
  const uint64_t value = static_cast<uint64_t>(key) | (ready ? (1ull << 32) : 0);
  const int rc = ctx().driver ? ctx().driver->vd_resume(value) : -5;
  // Only negative results are failures here; a positive one is treated as success and 0 is
  // returned.
  if (rc < 0) {
    slog()->error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  slog()->debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

// Logs only; the drive is not stopped, so stop() has to have succeeded earlier.
void KavroVirtualDrive::warn_running() const {
  if (started) slog()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

// A cache drive that is not optimal decides the state; otherwise the group's own state is
// reported.
int32_t KavroVirtualDrive::get_state() const {
  if (cache_vd) {
    const int32_t s = cache_vd->get_state();
    if (s != kvapi::DGS_OPTIMAL) return s;
  }
  return group->state;
}

std::string KavroVirtualDrive::get_disk_path() const {
  return ctx().driver ? ctx().driver->vd_disk_path(nqn) : std::string("N/A");
}

// The order of the tests matters: cached_vd wins over cache_vd, and a drive with neither shows its
// plain disk path. With cache_vd set, the mapper path appears only while the drive is started and
// stripe_cache_on is set, else the text is empty.
std::string KavroVirtualDrive::stripe_cache_info() const {
  if (cached_vd) return "= Stripe Cache =";
  if (!cache_vd) return get_disk_path();
  if (started && stripe_cache_on) return "/dev/mapper/" + dm_name();
  return "";
}

// Group 2 and VD 5 give "dg2vd5", the last part of the mapper path in stripe_cache_info().
std::string KavroVirtualDrive::dm_name() const {
  return "dg" + std::to_string(static_cast<int32_t>(dg_id)) + "vd" + std::to_string(static_cast<int32_t>(vd_id));
}

}  // namespace kavro::storage
