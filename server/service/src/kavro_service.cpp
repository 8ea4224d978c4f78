/*
 * Brings the service up, takes it down and answers whether it may be used or stopped. The start
 * builds from the bottom: GPU device, DMA memory, shared page, drives, groups, then the failure
 * handler, GPU thread and worker, with a first kick if there are groups. Each resource adds its
 * undo step to the cleaner, which a failed start, an orderly stop or the destructor runs.
 * Service_mutex covers the start and the stop, except while the stop joins the worker.
 */
#include "kavro/server/kavro_service.h"

#include <chrono>
#include <cstring>

#include "kavro/base/async_task_group.h"
#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/base/server_config.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/kernel_dma_driver.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/wmi_facts.h"
#include "kavro/server/member_failure_handler.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

KavroService::KavroService(std::shared_ptr<os::KavroHandle> handle, std::shared_ptr<storage::KavroConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count)
    : led_manager(led::KavroLedManager::instance(handle)),
      handle(std::move(handle)),
      config(std::move(config)),
      notifier(std::move(notifier)),
      cpu_count(cpu_count > 128 ? 128 : cpu_count) {}

KavroService::~KavroService() {
  // An orderly stop has joined both threads already. What is left here is a
  // service whose stop was refused (GPU assert) or never made: the worker can
  // always be ended; the GPU thread is ended by a shutdown kick unless it is
  // parked after an assert, where it never wakes again and is let go.
  if (worker_thread_handle.joinable()) {
    {
      std::scoped_lock lock(worker_mutex);
      worker_running = false;
    }
    worker_cond.notify_all();
    worker_thread_handle.join();
  }
  if (gpu_thread_handle.joinable()) {
    std::scoped_lock lock(service_mutex);
    end_gpu_thread();
  }
  // The start's undo steps reach members declared after the cleaner, which
  // are destroyed before it: they run here, while all of them still live.
  cleaner->run_all();
}

// A pending reboot leaves the service inactive too, so it is tested first to give the caller the
// specific reason.
grpc::Status KavroService::guard() const {
  if (tcc_reboot_pending) {
    return {grpc::StatusCode::UNAVAILABLE,
            "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service."};
  }
  if (hags_reboot_pending) {
    return {grpc::StatusCode::UNAVAILABLE,
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
            "active service."};
  }
  if (!active) return {grpc::StatusCode::UNAVAILABLE, "Service not activated"};
  return grpc::Status::OK;
}

bool KavroService::gpu_asserted() const {
  return ipc_page && (ipc_load(ipc_page->gpu_assert) != 0 || ipc_load(ipc_page->assert_handled) != 0);
}

int KavroService::init() {
  auto log = logger();
  // Undoes a failed start: runs the service's own list, newest first.
  ShutdownCleaner rollback;
  rollback.add([this] { cleaner->run_all(); });

  // Locked after rollback is declared, so on a failed return the mutex is released before the undo
  // steps run.
  std::unique_lock lock(service_mutex);
  if (active) {
    // The service is already running, and its cleaner list must not be run by this refused second
    // start.
    rollback.dismiss();
    return -103;
  }

  event_db = KavroEventDB::instance();
  if (!event_db) {
    log->error("Failed to initialize event DB");
    return -22;
  }
  cleaner->add([this] { event_db.reset(); });

  if (int rc = init_cc_manager(); rc != 0) {
    log->error("Failed to initialize CC manager");
    return rc;
  }

  {
    KavroServerConfig options;
    if (options.get_bool("tcc")) {
      bool reboot = false;
      if (!ensure_tcc_mode(gpu_index, reboot)) return -22;
      if (reboot) tcc_reboot_pending = true;
    } else if (options.get_bool("hags")) {
      bool changed = false;
      os::set_hwsch_mode(changed);
      if (changed) hags_reboot_pending = true;
    }
    // The flags stay set after this failure; guard() reads them to tell callers about the reboot.
    if (tcc_reboot_pending || hags_reboot_pending) return -22;
  }

  auto dma_driver = make_kernel_dma_driver(handle);
  gpu_device = dma_driver ? GPUDevice::create(dma_driver, gpu_index) : nullptr;
  if (!gpu_device) {
    log->error("Failed to get GPU device");
    return -22;
  }
  cleaner->add([this] { gpu_device.reset(); });

  dma_space = DMASpace::create(dma_driver, gpu_device);
  if (!dma_space) {
    log->error("Failed to setup host DMA memory");
    return -12;
  }
  // Added after the device's step, so running newest first frees the DMA memory while the GPU
  // device still exists.
  cleaner->add([this] { dma_space.reset(); });

  {
    int rc = 0;
    if (dma_space->has_bar1_mirror()) {
      Bar1MirrorValues bar1 = dma_space->bar1_values();
      rc = init_device_resources(dma_space->dma_pool(), dma_space->dmapool_paddr(), gpu_device->bar1_base(),
                                 bar1.window_gaddr, bar1.unit_nr, bar1.unit_paddrs, bar1.pdprp_gaddr,
                                 bar1.pdp2p_gaddr, bar1.counter_pages);
    } else {
      rc = init_device_resources(dma_space->dma_pool(), dma_space->dmapool_paddr(), 0, 0, 0, nullptr, 0, 0, nullptr);
    }
    if (rc != 0) {
      log->error("Failed to init GPU device resources");
      return -12;
    }
  }
  cleaner->add([] { free_device_tables(); });

  ipc_page_addr = dma_space->ipc_page_addrs();
  ipc_page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_page_addr.host_addr));
  // Everything but the rebuilding group id starts from zero; that one says "none".
  std::memset(static_cast<void*>(ipc_page), 0, sizeof(IPCPage));
  // Zero would name group 0: update_sync_progress takes any value from 0 up as a group at work.
  ipc_store(ipc_page->rebuilding_dg_id, int16_t{-1});

  apply_led_config();

  clock->sleep_for(startup_settle);

  {
    AsyncTaskGroup tasks;
    std::mutex task_mutex;
    auto& pds = *config->record().mutable_pd_map_v3();
    for (auto& [id, entry] : pds) {
      entry.set_sed_key(config->get_sed_keys(entry.guid(), 0));
      // The tasks hold pointers into the stored map, so no entry may be added or removed before
      // wait_all returns.
      const kvapi::PhysicalDriveConfig* e = &entry;
      tasks.add([this, e, &task_mutex] { return init_pd_task(*this, *e, task_mutex); });
    }
    if (int rc = tasks.wait_all(); rc < 0) {
      log->error("Initialize failed: some PD got error: {}", rc);
      return rc;
    }
  }
  for (auto& [guid, pd] : pd_map) config->update_pd(*pd);

  // Groups look their members up in pd_map, so the drive tasks must have finished.
  if (int rc = start_groups(); rc != 0) return rc;
  apply_failure_journal();

  save_config_and_notify();
  hotspare_table.load(*config, pd_map);

  {
    std::scoped_lock gpu_lock(gpu_thread_mutex);
    // Set before the thread starts, because its loop exits as soon as it finds this false.
    gpu_thread_running = true;
    gpu_thread_exited = false;
  }
  ipc_store(ipc_page->gpu_assert, uint32_t{0});
  ipc_store(ipc_page->assert_handled, uint8_t{0});
  // Started ahead of the GPU thread, so a handler is there before the first kernels launch.
  start_failure_handler();
  gpu_thread_handle = std::thread([this] { gpu_thread(); });

  {
    std::scoped_lock worker_lock(worker_mutex);
    worker_running = true;
  }
  worker_thread_handle = std::thread([this] { worker_thread(); });

  // Without groups the GPU thread just waits, since both versions on the zeroed page are equal.
  if (!dg_map.empty()) kick_gpu_thread(false);

  rollback.dismiss();
  active = true;
  return 0;
}

// Reads the settings from the LED manager and stores them when none are stored or auto import is
// on; otherwise the stored ones are applied. A failed read changes nothing.
void KavroService::apply_led_config() {
  if (!led_manager) return;
  auto& rec = config->record();
  if (!rec.has_led_conf() || rec.led_conf().auto_import()) {
    kvapi::LedConfig conf;
    if (led_manager->read_led_config(conf) == 0) {
      led_manager->set_led_config(conf);
      config->set_led_conf(conf);
    }
  } else {
    led_manager->set_led_config(rec.led_conf());
  }
}

// Does nothing when inactive, and leaves everything in place after a GPU assert. Otherwise the
// worker ends first, then the stripe caches go, then the GPU thread, and only then are groups
// stopped and the configuration saved.
void KavroService::shutdown() {
  auto log = logger();
  std::unique_lock lock(service_mutex);
  if (!active) return;
  if (gpu_asserted()) {
    log->warn("GPU Asserted: Force shutdown required.");
    return;
  }

  take_vd_disks_offline();

  {
    std::scoped_lock worker_lock(worker_mutex);
    worker_running = false;
  }
  worker_cond.notify_all();
  // The worker's group checks take service_mutex, so joining it with the lock held could wait
  // forever.
  lock.unlock();
  if (worker_thread_handle.joinable()) worker_thread_handle.join();
  lock.lock();

  remove_stripe_caches();

  end_gpu_thread();

  stop_groups();
  save_cc_task();
  config->save(&pd_map);
  notify_all_resources();

  // Groups share ownership of their members and must go first, or the tasks below would not drop
  // the last references.
  dg_map.clear();
  {
    // Drive objects may wait on their hardware while they go; release them side by side.
    AsyncTaskGroup tasks;
    while (!pd_map.empty()) {
      auto node = pd_map.extract(pd_map.begin());
      // The extra shared_ptr lets copies of the task share one reference, which the reset inside
      // the task then releases.
      auto pd = std::make_shared<std::shared_ptr<storage::KavroPhysicalDrive>>(std::move(node.mapped()));
      tasks.add([pd] {
        pd->reset();
        return 0;
      });
    }
    tasks.wait_all();
  }

  active = false;
  cleaner->run_all();
}

// An inactive service can stop, an asserted GPU refuses it, and otherwise a single busy virtual
// drive is enough to refuse.
bool KavroService::can_stop() {
  std::scoped_lock lock(service_mutex);
  if (!active) return true;
  if (gpu_asserted()) {
    logger()->warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  return !any_vd_busy();
}

std::shared_ptr<storage::KavroPhysicalDrive> KavroService::Held::pd(int pd_id) const {
  // The map is keyed by guid, so an id needs a walk; null means no such drive.
  for (const auto& [guid, pd] : service_.pd_map)
    if (pd->pd_id() == pd_id) return pd;
  return nullptr;
}

// The pointer is borrowed from dg_map and lasts only while the group does; null means an unknown
// id.
storage::KavroDriveGroup* KavroService::Held::dg(int dg_id) const {
  auto it = service_.dg_map.find(dg_id);
  return it == service_.dg_map.end() ? nullptr : it->second.get();
}

}  // namespace kavro::server
