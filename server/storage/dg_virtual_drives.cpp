// Carving virtual drives out of a group's blocks and giving them back. Virtual
// drives are cut strictly one after another from the front of the group.
#include <fmt/format.h>

#include <algorithm>

#include "kavro/storage/drive_group.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {

// Empty text is refused as well as text that is too long; the length counts bytes, without a
// terminator.
bool length_in(const std::string& text, size_t max) { return !text.empty() && text.size() <= max; }

}  // namespace

// All checks come before the first change, so a refused request leaves the group untouched. The
// returned pointer refers to the entry owned by vds and must not be used after delete_vd() has
// erased it.
KavroVirtualDrive* KavroDriveGroup::create_vd(const kvapi::VirtualDriveConfig& entry) {
  const uint64_t blocks = entry.block_num();
  slog()->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", id, entry.vd_id(), entry.vd_id(), blocks,
               blocks * DG_BLOCK_BYTES);
  if (!length_in(entry.nqn(), 222) || !length_in(entry.model(), 40) || !length_in(entry.serial(), 20) ||
      !length_in(entry.fw_rev(), 8)) {
    slog()->error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // The caller must name the exact start of the free space: after drives of 100 and 50 blocks from
  // block 0, the accepted offset is 150.
  if (entry.block_offset() != next_free_block) {
    slog()->error("DG{}: VD{} block offset {} != {}", id, entry.vd_id(), entry.block_offset(), next_free_block);
    return nullptr;
  }
  // Refused before any accounting, so a taken id leaves the group as it was.
  if (vds.contains(entry.vd_id())) {
    slog()->error("DG{}: VD{} already exists", id, entry.vd_id());
    return nullptr;
  }
  if (blocks > free_block_num) {
    slog()->error("DG{}: VD{} needs {} blocks, {} free", id, entry.vd_id(), blocks, free_block_num);
    return nullptr;
  }
  auto [it, inserted] = vds.try_emplace(entry.vd_id(), this, entry);
  KavroVirtualDrive& vd = it->second;
  slog()->info("VD{}: offb {} lenb {}", vd.vd_id, vd.block_offset, vd.block_num);
  free_block_num -= blocks;
  next_free_block += blocks;
  max_vd_id = std::max(max_vd_id, entry.vd_id());
  slog()->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", id, entry.vd_id(), id, free_block_num,
               free_block_num * DG_BLOCK_BYTES);
  return &vd;
}

// The accounting mirrors create_vd() for the drive at the end of the used space. With drives at
// blocks 0-99 and 100-149, deleting the second moves next_free_block from 150 back to 100. The
// sizes are read before erase(), which ends the iterator.
int KavroDriveGroup::delete_vd(int vd_id) {
  slog()->info("DG{}: Delete VD{} start", id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    slog()->error("DG{}: Can not remove nonexistent VD{}", id, vd_id);
    return -1;
  }
  free_block_num += it->second.block_num;
  next_free_block -= it->second.block_num;
  max_vd_id -= 1;
  vds.erase(it);
  slog()->info("DG{}: Delete VD{} end, DG free = {} bytes", id, vd_id, free_block_num * DG_BLOCK_BYTES);
  return 0;
}

KavroVirtualDrive* KavroDriveGroup::find_vd(int vd_id) {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : &it->second;
}

// Walks from the highest id down and relies on offsets rising with the ids. With drives at 0-99
// and 100-149, block 120 is found at once, block 40 on the second step, and block 150 ends the
// search immediately because it lies past the last drive.
KavroVirtualDrive* KavroDriveGroup::find_vd_by_block(uint64_t block) {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    KavroVirtualDrive& vd = it->second;
    if (block >= vd.block_offset + vd.block_num) return nullptr;
    if (block >= vd.block_offset) return &vd;
  }
  return nullptr;
}

int KavroDriveGroup::check_vd(int vd_id) {
  KavroVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    slog()->error("DG{}: Can not check nonexistent VD{}", id, vd_id);
    return -1;
  }
  return vd->check();
}

int KavroDriveGroup::stop_vd(int vd_id) {
  KavroVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    slog()->error("DG{}: Can not stop nonexistent VD{}", id, vd_id);
    return -1;
  }
  return vd->stop();
}

// Hashes the mode, the member GUIDs in order, the id and the size with 64-bit FNV-1a. Equal input
// gives an equal serial, while another member order or size changes it. The 16 hex digits fit the
// 20 characters create_vd() allows.
std::string KavroDriveGroup::make_vd_serial(int vd_id, uint64_t blocks) const {
  std::string text = std::to_string(mode);
  for (const auto& m : members) text += m->guid();
  text += std::to_string(vd_id);
  text += std::to_string(blocks);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016X}", hash);
}

}  // namespace kavro::storage
