#pragma once
// DriverDgPort: the group's and virtual drive's driver port with every request
// sent through the platform layer's wrappers on the service's driver handle,
// helper programs run through os_exec (arguments apart, no shell), and the
// removal of a device-mapper target reported as an operation this platform
// lacks (-130). Stateless apart from the handle; any thread may call it.
#include "kavro/os/driver_requests.h"
#include "kavro/storage/dg_ports.h"

namespace kavro::server {

class DriverDgPort : public storage::DgDriverPort {
 public:
  explicit DriverDgPort(os::DriverHandle handle) : h_(std::move(handle)) {}

  int dg_create(const driver::DgCreatePayload& payload) override;
  int dg_destroy(uint32_t dg_id) override;
  int dg_reset(uint32_t dg_id) override;
  int vd_create(driver::VdCreatePayload& payload) override;
  int vd_destroy(uint32_t vd_key) override;
  int vd_resume(uint64_t key_and_ready) override;
  std::string vd_disk_path(const std::string& nqn) override;
  int exec(const std::string& program, const std::vector<std::string>& args, std::string* output) override;
  int write_zeros(const std::string& path, uint64_t offset, uint64_t length) override;
  int remove_dm_target(const std::string& name) override;
  void sleep_sec(unsigned seconds) override;

 private:
  os::DriverHandle h_;
};

}  // namespace kavro::server
