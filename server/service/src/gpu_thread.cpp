// The GPU thread and the kick that hands it work.
//
// The thread holds gpu_thread_mutex except while it waits on kick_cond; a
// kicker holds service_mutex for the whole kick, so while the thread prepares
// a launch nothing else changes groups, drives or the configuration.
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "kavro/base/async_task_group.h"
#include "kavro/base/logger.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/os/driver_requests.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/member_failure_handler.h"
#include "kavro/storage/state_text.h"
#include "kavro/server/failure_journal.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

std::vector<uint32_t> pending_dg_destroy;

void KavroService::gpu_thread() {
  auto log = logger();
  log->info("gpu thread: started");
  if (gpu_device) gpu_device->set_current();
  std::set<int> changes;
  std::unique_lock lock(gpu_thread_mutex);
  for (;;) {
    if (!gpu_thread_running) {
      gpu_thread_exited = true;
      kick_done_cond.notify_all();
      log->info("gpu thread: exited");
      return;
    }
    const uint64_t req = ipc_load(ipc_page->req_version);
    const uint64_t run = ipc_load(ipc_page->run_version);
    if (run == req) {
      log->debug("gpu thread: ipc version {}={}, waiting...", req, run);
      if (gpu_device) gpu_device->unmap_queued();
      kick_cond.wait(lock);
      continue;
    }
    log->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", run, req);

    stage_groups();
    config->save(&pd_map);
    notify_all_resources();

    std::vector<int> newly_active;
    for (int i = 0; i < IPC_MAX_DGS; ++i) {
      if (ipc_load(ipc_page->dg[i].member_nr) == 0 && ipc_load(ipc_page->dg_staged[i].member_nr) != 0)
        newly_active.push_back(i);
    }
    std::memcpy(static_cast<void*>(ipc_page->dg), ipc_page->dg_staged, sizeof(ipc_page->dg));
    publish_launch_identities();
    ipc_store(ipc_page->run_version, req);

    changes.clear();
    reset_new_groups(newly_active, changes);

    {
      AsyncTaskGroup tasks;
      std::mutex changes_mutex;
      for (const auto& pd : gpu_member_pds) {
        tasks.add([pd, &changes, &changes_mutex] {
          pd->disable();
          pd->setup_doorbell();
          pd->reset();
          std::scoped_lock changes_lock(changes_mutex);
          pd->reset_qps(changes);
          return 0;
        });
      }
      tasks.wait_all();
      gpu_member_pds.clear();
    }

    log->debug("gpu thread: launch gpu kernel");
    gpu_in_launch = true;
    run_gpu_kernels(gpu_device, dma_space, lock, kick_cond, kick_done_cond, ipc_page_addr, cpu_count,
                    queues_per_pd, changes, *supervision_clock);
    gpu_in_launch = false;
    log->debug("gpu thread: gpu kernel exited");

    for (const auto& pd : retired_pds) pd->clear_doorbell();
    retired_pds.clear();
    if (gpu_device) gpu_device->unmap_queued();
  }
}

void KavroService::kick_gpu_thread(bool shutdown) {
  auto log = logger();
  std::unique_lock lock(gpu_thread_mutex);
  if (!gpu_thread_running) return;
  log->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread_running = false;
  const uint64_t target = ipc_load(ipc_page->req_version) + 1;
  ipc_store(ipc_page->req_version, target);
  notify_gpu_kernels();
  kick_cond.notify_one();
  // Served once the kernels of this version run or failed to start (the
  // thread has published run_version and let go of the mutex), once the
  // thread has ended, or once the GPU asserted: a parked thread never serves
  // another kick, so nothing waits for it.
  kick_done_cond.wait(lock, [&] {
    return gpu_thread_exited || gpu_asserted() || ipc_load(ipc_page->run_version) >= target;
  });

  for (uint32_t id : pending_dg_destroy) os::kavro_drv_dg_destroy(handle, id);
  pending_dg_destroy.clear();
  flush_groups();
  if (!shutdown) resume_vds_by_group_state();
  log->debug("kick gpu thread End");
}

void KavroService::end_gpu_thread() {
  if (!gpu_thread_handle.joinable()) return;
  kick_gpu_thread(true);
  bool parked = false;
  {
    // The kick returns early after an assert; wait until the thread has
    // either ended or parked in its launch for good.
    std::unique_lock lock(gpu_thread_mutex);
    kick_done_cond.wait(lock, [&] { return gpu_thread_exited || (gpu_in_launch && gpu_asserted()); });
    parked = !gpu_thread_exited;
  }
  if (parked) {
    logger()->warn("GPU Asserted: Force shutdown required.");
    gpu_thread_handle.detach();
  } else {
    gpu_thread_handle.join();
  }
  if (failure_handler) failure_handler->stop();
}

void KavroService::start_failure_handler() {
  MemberFailureHandler::Ports ports;
  ports.disable = [h = handle](uint32_t inst) { return os::kavro_drv_pci_nvme_ctrler_disable(h, inst); };
  // The record names the member by its group's uuid, its slot and its drive,
  // as the published entries and the launch's snapshot have them: nothing of
  // the service's maps, nothing under service_mutex.
  ports.record = [journal = failure_journal, ids = &launch_identities, page = ipc_page](uint32_t inst) {
    if (!journal) return -ENOENT;
    for (int d = 0; d < IPC_MAX_DGS; ++d) {
      const IPCDriveGroup& g = page->dg[d];
      const uint32_t n = ipc_load(g.member_nr);
      for (uint32_t s = 0; s < n && s < IPC_MAX_DG_MEMBERS; ++s) {
        if (ipc_load(g.members[s].inst) != inst || !storage::pd_state_in_use(ipc_load(g.members[s].state))) continue;
        uint64_t uuid = 0;
        std::string drive;
        if (ids->find(d, s, &uuid, &drive) != 0) continue;
        uint64_t seq = 0;
        return journal->append(uuid, s, drive, &seq);
      }
    }
    return -ENOENT;
  };
  if (failure_record_hook)
    ports.record = [hook = failure_record_hook, real = ports.record](uint32_t inst) { return hook(inst, real); };
  failure_handler = std::make_unique<MemberFailureHandler>(ipc_page, std::move(ports), failure_record_bound);
  failure_handler->start();
}

void KavroService::wake_gpu_thread() {
  std::scoped_lock lock(gpu_thread_mutex);
  kick_cond.notify_all();
}

bool KavroService::in_gpu_launch() {
  std::scoped_lock lock(gpu_thread_mutex);
  return gpu_in_launch;
}

}  // namespace kavro::server
