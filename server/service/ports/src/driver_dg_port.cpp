/*
 * Passes the group and virtual drive requests to the platform layer, with the stored driver handle
 * for those the kernel driver serves. Result codes go back unaltered, except that the disk path
 * lookup drops its own. Nothing here retries, logs or remembers a call.
 */
#include "kavro/server/ports/driver_dg_port.h"

#include "kavro/os/file_util.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/os/os_exec.h"
#include "kavro/os/sleep_util.h"

namespace kavro::server {

int DriverDgPort::dg_create(const driver::DgCreatePayload& payload) { return os::kavro_drv_dg_create(h_, payload); }
int DriverDgPort::dg_destroy(uint32_t dg_id) { return os::kavro_drv_dg_destroy(h_, dg_id); }
int DriverDgPort::dg_reset(uint32_t dg_id) { return os::kavro_drv_dg_reset(h_, dg_id); }
// The payload is not const, unlike that of dg_create, so whatever the wrapper writes into it
// reaches the caller's object.
int DriverDgPort::vd_create(driver::VdCreatePayload& payload) { return os::kavro_drv_vd_create(h_, payload); }
int DriverDgPort::vd_destroy(uint32_t vd_key) { return os::kavro_drv_vd_destroy(h_, vd_key); }
int DriverDgPort::vd_resume(uint64_t key_and_ready) { return os::kavro_drv_vd_resume(h_, key_and_ready); }

std::string DriverDgPort::vd_disk_path(const std::string& nqn) {
  std::string path;
  // The result code is dropped: a lookup that writes no path shows only as an empty string.
  os::get_vd_physicaldrive(nqn, path);
  return path;
}

int DriverDgPort::exec(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  // Dereferenced unconditionally, so callers must pass a string even when they ignore the output.
  return os::os_exec(program, args, *output);
}

int DriverDgPort::write_zeros(const std::string& path, uint64_t offset, uint64_t length) {
  return os::write_zeros(path, offset, length);
}

int DriverDgPort::remove_dm_target(const std::string& name) { return os::os_op_not_supported(name.c_str()); }

void DriverDgPort::sleep_sec(unsigned seconds) { os::sleep_sec(static_cast<int>(seconds)); }

}  // namespace kavro::server
