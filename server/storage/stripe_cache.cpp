// The stripe cache of a virtual drive: a device-mapper "stripecache" target
// over it with a second virtual drive as the cache, driven through the
// "dmsetup" helper program. Arguments go to the program one by one, never
// through a shell.
#include <cctype>
#include <cstdlib>

#include "kavro/storage/drive_group.h"
#include "kavro/storage/storage_log.h"
#include "kavro/storage/text_util.h"
#include "kavro/storage/virtual_drive.h"

namespace kavro::storage {

namespace {

constexpr const char* DMSETUP = "dmsetup";
// The last failed try returns without sleeping, so six tries wait five seconds at most.
constexpr int DISK_WAIT_TRIES = 6;

// The platform answers "N/A" for a disk it cannot find.
bool disk_present(const std::string& path) { return !path.empty() && path != "N/A"; }

}  // namespace

int KavroVirtualDrive::run_dmsetup(const std::vector<std::string>& args, std::string* output) const {
  output->clear();
  if (!ctx().driver) return -40;
  return ctx().driver->exec(DMSETUP, args, output);
}

// Works from both sides of the pair: a drive with a cache asks about its own mapper device, a
// drive serving as a cache asks about the device of the drive it caches. With neither, or before
// the start, the answer is 0; -16 means in use.
int KavroVirtualDrive::check() {
  slog()->debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    slog()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const KavroVirtualDrive* target = cache_vd ? this : cached_vd;
  if (!target || !target->stripe_cache_on) return 0;
  std::string out;
  // With these options the output is just the open count, such as "0" or "2".
  const int rc = run_dmsetup({"info", "-c", "-o", "open", "--noheadings", "/dev/mapper/" + target->dm_name()}, &out);
  // Anything but a clear "nobody has it open" counts as in use.
  if (rc < 0 || out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return -16;
  return std::strtod(out.c_str(), nullptr) == 0.0 ? 0 : -16;
}

// A repeated call returns 0 once the cache is on, so the target is not created twice.
int KavroVirtualDrive::setup_stripe_cache(bool clean) {
  if (!cache_vd) {
    slog()->error("BUG: cache_vd not set while setting up stripe-cache");
    return -22;
  }
  if (!started) {
    slog()->error("BUG: VD not started while setting up stripe-cache");
    return -22;
  }
  if (!cache_vd->started) {
    slog()->error("BUG: Cache VD not started while setting up stripe-cache");
    return -22;
  }
  if (stripe_cache_on) return 0;
  if (!ctx().driver) return -40;

  std::string cache_path;
  std::string data_path;
  // The disks may show up some time after the start, so both paths are asked for again on each
  // try.
  for (int attempt = 1;; ++attempt) {
    cache_path = cache_vd->get_disk_path();
    data_path = get_disk_path();
    if (disk_present(cache_path) && disk_present(data_path)) break;
    if (attempt >= DISK_WAIT_TRIES) return -19;
    ctx().driver->sleep_sec(1);
  }

  // The start of the cache drive is zeroed before the target is created over it; if that fails, no
  // target is made.
  if (clean) {
    const int rc = ctx().driver->write_zeros(cache_path, 0, 4096);
    if (rc < 0) return rc;
  }

  // A device-mapper table line is start, length, target name and the target's own arguments. The
  // length is in sectors, hence the multiplication. Three data drives give "0 <length> stripecache
  // 3 <data> <cache> 0".
  const std::string table = "0 " + std::to_string(block_num * DG_SECTS_PER_BLOCK) + " stripecache " +
                            std::to_string(group->data_drive_count()) + " " + data_path + " " + cache_path + " 0";
  std::string out;
  const int rc = run_dmsetup({"create", dm_name(), "--table", table}, &out);
  if (rc < 0) {
    slog()->error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  stripe_cache_on = true;
  return 0;
}

// This only asks for the flush; flush_progress() tells how far it has come.
int KavroVirtualDrive::start_flush_cache() {
  std::string out;
  const int rc = run_dmsetup({"message", "/dev/mapper/" + dm_name(), "0", "cleaner"}, &out);
  if (rc < 0) {
    slog()->error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

int KavroVirtualDrive::flush_progress(double* fraction) {
  // A drive without a cache has nothing to flush, so it reports itself as finished.
  if (!cache_vd) {
    *fraction = 1.0;
    return 0;
  }
  std::string out;
  const int rc = run_dmsetup({"status", "/dev/mapper/" + dm_name()}, &out);
  if (rc < 0) {
    slog()->debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> fields;
  split_string(out, " ", fields);
  if (fields.size() < 6) {
    slog()->debug("Failed to parse progress string");
    return -22;
  }
  const double total = std::strtod(fields[4].c_str(), nullptr);
  const double done = std::strtod(fields[5].c_str(), nullptr);
  // Text that is not a number also parses as 0.0 and ends here, before the division. Values of 200
  // and 50 would give 0.25.
  if (total == 0.0) {
    slog()->debug("Failed to parse total dirty blocks");
    return -22;
  }
  *fraction = done / total;
  return 0;
}

// `wait` does not block: the call returns -11 until the flush is complete, and the caller has to
// call again. `fraction` is written even when reading the progress fails.
int KavroVirtualDrive::remove_stripe_cache(bool wait, double* fraction) {
  if (!stripe_cache_on) return 0;
  if (wait) {
    double f = 0.0;
    const int rc = flush_progress(&f);
    if (fraction) *fraction = f;
    if (rc != 0) return rc;
    // The exact comparison works because equal counts divide to exactly 1.0.
    if (f != 1.0) return -11;
  }
  const int rc = ctx().driver ? ctx().driver->remove_dm_target(dm_name()) : -130;
  if (rc < 0) {
    slog()->error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  // Cleared only after the removal, so a failed call can be repeated.
  stripe_cache_on = false;
  return 0;
}

}  // namespace kavro::storage
