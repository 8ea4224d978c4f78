#pragma once
// What a drive group and its virtual drives reach outside themselves, as
// narrow interfaces: the kernel driver's group and virtual-drive requests and
// the few Windows helpers they use (DgDriverPort), the consistency-check
// manager (DgCcPort), the event database (the drives' PdEventSink) and the
// group's queue pages in the DMA space (DgQueuePages).
//
// The service hands every group one DgContext; DriverDgPort (the service's ports)
// implements the driver port over the platform layer, tests use doubles. A
// null events or cc port is tolerated (nothing recorded, no check running).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavro/gpu/ipc_layout.h"
#include "kavro/driver_records.h"
#include "kavro/storage/pd_ports.h"

namespace kavro::storage {

class DgDriverPort {
 public:
  virtual ~DgDriverPort() = default;
  // Kernel-driver requests: 0, -5 refused, -12 no request buffer.
  virtual int dg_create(const driver::DgCreatePayload& payload) = 0;
  virtual int dg_destroy(uint32_t dg_id) = 0;
  virtual int dg_reset(uint32_t dg_id) = 0;
  virtual int vd_create(driver::VdCreatePayload& payload) = 0;
  virtual int vd_destroy(uint32_t vd_key) = 0;
  virtual int vd_resume(uint64_t key_and_ready) = 0;
  // The Windows path of the disk that shows the virtual drive with this NQN,
  // or "N/A" when there is none.
  virtual std::string vd_disk_path(const std::string& nqn) = 0;
  // Runs a helper program with its arguments kept apart (no shell); 0 with its
  // standard output, -40 when it cannot be started.
  virtual int exec(const std::string& program, const std::vector<std::string>& args, std::string* output) = 0;
  virtual int write_zeros(const std::string& path, uint64_t offset, uint64_t length) = 0;
  // Removes a device-mapper target; -130 where the platform has no such operation.
  virtual int remove_dm_target(const std::string& name) = 0;
  virtual void sleep_sec(unsigned seconds) = 0;
};

// The consistency-check manager's current task, as a group reads it.
struct CcTaskView {
  bool running = false;
  int dg_id = -1;        // group of the sub-task at the current index
  uint32_t policy = 0;   // CCPolicy
  uint64_t cur_pos = 0;  // that sub-task's position in member sectors
};

class DgCcPort {
 public:
  virtual ~DgCcPort() = default;
  virtual CcTaskView current_task() = 0;
  virtual void clear_dg_cc_error(int dg_id) = 0;
};

// The group's pages of the DMA space (doorbell page, queues 1 to 128).
class DgQueuePages {
 public:
  virtual ~DgQueuePages() = default;
  virtual DMAAddr dg_doorbell_addrs(int dg) const = 0;
  virtual DMAAddr dg_sq_addrs(int dg, int qid) const = 0;
  virtual DMAAddr dg_cq_addrs(int dg, int qid) const = 0;
};

struct DgContext {
  std::shared_ptr<DgDriverPort> driver;
  std::shared_ptr<PdEventSink> events;
  std::shared_ptr<DgCcPort> cc;
};

}  // namespace kavro::storage
