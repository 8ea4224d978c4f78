// The worker thread: the service's 1 s clock. Each pass takes the service
// mutex (without waiting, unless it has gone more than 3 s without it), turns
// what the GPU reported into drive and group state, kicks the GPU thread when
// something changed, trims the event table, and after a GPU assert writes one
// diagnostic report outside the lock.
#include <cerrno>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/os/file_util.h"
#include "kavro/os/install_paths.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/text_util.h"

namespace kavro::server {

namespace {

// Counted in worker passes, about one second each. A pass that misses the service mutex still
// advances worker_tick, so a purge due on that pass waits for the next multiple of 8.
constexpr uint64_t EVENT_PURGE_PERIOD = 8;
constexpr uint64_t SMART_CHECK_PERIOD = 32;
constexpr uint64_t FORCE_LOCK_AFTER_SECONDS = 3;
// Also keeps the length and the output step of gzip_compress within zlib's 32-bit uInt counters.
constexpr size_t GZIP_MAX_INPUT = 2000000000;

}  // namespace

// Any result but -ENOSPC notifies the subscribers, other save errors included; the caller still
// gets the code.
int KavroService::save_config_and_notify() {
  const int rc = config->save(&pd_map);
  if (rc != -ENOSPC) notify_all_resources();
  return rc;
}

grpc::Status KavroService::config_too_large() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Configuration too large: the change would not fit the metadata region of the drives"};
}

void KavroService::notify_all_resources() {
  if (notifier) notifier->notify({kvapiv2::KAVRO_PD, kvapiv2::KAVRO_DG, kvapiv2::KAVRO_VD, kvapiv2::KAVRO_CC});
}

// worker_mutex guards worker_running and service_mutex guards the drive and group state. This loop
// never holds both at once, so a stop request is not held up by a running pass.
void KavroService::worker_thread() {
  auto log = logger();
  log->info("worker thread: started");
  if (gpu_device) gpu_device->set_current();
  uint64_t last_locked = clock->epoch_seconds();
  for (;;) {
    {
      std::scoped_lock worker_lock(worker_mutex);
      if (!worker_running) break;
    }
    std::unique_lock lock(service_mutex, std::try_to_lock);
    // The comparison is strict and in whole seconds: with last_locked at 100, a busy mutex is
    // still skipped at 103 and waited for from 104 on.
    if (!lock.owns_lock() && clock->epoch_seconds() - last_locked > FORCE_LOCK_AFTER_SECONDS) lock.lock();
    if (lock.owns_lock()) {
      last_locked = clock->epoch_seconds();
      run_worker_checks();
      lock.unlock();
    }
    // Runs even when this pass did not get the service mutex, so check_gpu_assert must not rely on
    // holding it.
    check_gpu_assert();
    {
      std::unique_lock worker_lock(worker_mutex);
      // The predicate ends the wait at once if worker_running was cleared before the wait began,
      // and ignores spurious wakeups.
      clock->wait_for(worker_lock, worker_cond, std::chrono::seconds(1), [this] { return !worker_running; });
    }
    ++worker_tick;
  }
  log->info("worker thread: exited");
}

// Expects service_mutex to be held. The |= operator does not short-circuit, so each check runs
// even after an earlier one reported a change, and several changes share one kick. GPU-reported
// failures come first, so auto_replace_failed_pds sees them in the same pass.
void KavroService::run_worker_checks() {
  bool changed = false;
  changed |= check_gpu_reported_pds();
  changed |= update_sync_progress();
  changed |= auto_replace_failed_pds();
  changed |= tick_cc_manager();
  changed |= check_pds_smart();
  if (changed) kick_gpu_thread(false);
  if (worker_tick % EVENT_PURGE_PERIOD == 0 && event_db && event_db->count_events() > EVENT_KEEP_DEFAULT)
    event_db->purge_events(0, -1);
}

bool KavroService::check_gpu_reported_pds() {
  auto log = logger();
  bool changed = false;
  for (auto& [guid, pd] : pd_map) {
    if (pd->dg_id() < 0) continue;
    if (pd->state() != kvapi::PDS_ONLINE && pd->state() != kvapi::PDS_REBUILD) continue;
    const int inst = pd->instance();
    // The instance indexes pd_states in the IPC page, so it must be range-checked before the read.
    if (inst < 0 || inst >= IPC_MAX_PDS) continue;
    const uint32_t reported = ipc_load(ipc_page->pd_states[inst]);
    if (reported == kvapi::PDS_FAILED) {
      log->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id(), pd->pd_id(), inst);
      // A zero result skips the drive: no restaging, no save and no notification.
      if (pd->set_marker(kvapi::PDM_BAD) == 0) continue;
      restage_group(pd->dg_id());
      config->update_pd(*pd);
      config->save(&pd_map);
      notify_all_resources();
      changed = true;
    } else if (reported == kvapi::PDS_MISSING) {
      log->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id(), pd->pd_id(), inst);
      // On failure the record stays untouched, and the next pass tries again if the GPU still
      // reports the drive missing.
      if (int rc = pd->hot_removed(); rc < 0) {
        log->warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id(), inst, rc);
        continue;
      }
      log->info("PD{}(Inst:{}): hot-removed", pd->pd_id(), inst);
      retired_pds.push_back(pd);
      config->update_pd(*pd);
      config->save(&pd_map);
      notify_all_resources();
      changed = true;
    }
  }
  return changed;
}

bool KavroService::check_pds_smart() {
  if (worker_tick % SMART_CHECK_PERIOD != 0) return false;
  bool changed = false;
  for (auto& [guid, pd] : pd_map) changed |= pd->check_smart();
  return changed;
}

// Produces a gzip stream: 31 is zlib's largest window, 15, plus 16 for the gzip wrapper. All input
// is handed over at once and the output grows by step; 1000 input bytes give chunks of 1524.
std::string gzip_compress(const void* data, size_t length, int level) {
  if (length > GZIP_MAX_INPUT) throw std::length_error("size may use more memory than intended when decompressing");
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = static_cast<uInt>(length);
  std::string out;
  size_t produced = 0;
  const size_t step = length / 2 + 1024;
  do {
    out.resize(produced + step);
    // resize may move the buffer, so the output pointer is derived again for each chunk.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(step);
    deflate(&zs, Z_FINISH);
    produced += step - zs.avail_out;
  } while (zs.avail_out == 0);
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

// assert_handled works as a latch. It is set at the end whether or not the report succeeded, so a
// failure is not retried every second while the flag stays set.
void KavroService::check_gpu_assert() {
  if (!ipc_page) return;
  if (ipc_load(ipc_page->assert_handled) != 0 || ipc_load(ipc_page->gpu_assert) == 0) return;
  auto log = logger();
  const uint64_t stamp = clock->epoch_seconds();
  log->error("GPU assertion occured");
  fetch_assert_info();
  log->info("Generating diagnostic report...");

  // One image buffer: the compressed stream is made from it directly.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[DIAG_POOLS_BYTES]());
  // The nothrow allocation yields null instead of throwing, as this line is outside the try block.
  // The null test comes first so that copy_diag_pools gets a real buffer.
  if (!image || copy_diag_pools(image.get()) != 0) {
    log->error("Failed to get diag report");
  } else {
    try {
      std::string body = gzip_compress(image.get(), DIAG_POOLS_BYTES, Z_DEFAULT_COMPRESSION);
      image.reset();
      storage::fill_random(body.data(), body.size(), stamp);
      std::string file(8, '\0');
      // The file starts with the stamp as eight bytes, least significant first: 0x01020304 becomes
      // 04 03 02 01 00 00 00 00.
      for (int b = 0; b < 8; ++b) file[b] = static_cast<char>(stamp >> (8 * b));
      file += body;
      std::time_t t = static_cast<std::time_t>(stamp);
      std::tm local{};
#ifdef _WIN32
      localtime_s(&local, &t);
#else
      localtime_r(&t, &local);
#endif
      char name[32];
      std::strftime(name, sizeof(name), "%Y%m%d-%H%M%S", &local);
      const std::string path = os::get_log_dir() + "diagReport-" + name;
      os::write_file(path, file);
      log->info("Diagnostic report created: {}", path);
    } catch (const std::exception& e) {
      log->error("Failed to get diag report: {}", e.what());
    }
  }
  ipc_store(ipc_page->assert_handled, uint8_t{1});
}

}  // namespace kavro::server
