/*
 * Turns calls on a driver handle into I/O control requests and the driver's answers into results
 * or small negative codes. Requests pass through send to win_ioctl, which waits for completion, so
 * locals and parameters can serve as buffers. The kavro_drv_dg_ and kavro_drv_vd_ calls are
 * wrapped by send_envelope under one outer code, while the others go out under their own. Most
 * failures are logged with the raw system error and then reduced by failure. Creating a block
 * device first needs a SetupAPI lookup, and vd_create_limit is plain arithmetic that never reaches
 * the driver.
 */
#include "kavro/os/driver_requests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kavro/os/text_conv.h"
#include "os_log.h"

namespace kavro::os {

namespace {

// DriveGroupMode values of the schema.
constexpr int DGM_RAID1 = 2;
constexpr int DGM_RAID5 = 4;
constexpr int DGM_RAID6 = 5;

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 16
const DEVPROPKEY PDO_NAME_KEY = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};

// An empty DriverHandle becomes a null HANDLE instead of being dereferenced, so such a request
// fails in the system call and is reported like other refusals.
HANDLE native(const DriverHandle& h) { return h ? h->native_handle() : nullptr; }

// A refused request is -5; one whose event could not be made is -12.
int failure(std::int32_t err) { return err == WIN_IOCTL_NO_EVENT ? -12 : -5; }

// Nonzero means success, as with win_ioctl; err is meaningful after a zero return. The null
// argument drops the returned byte count, so callers here can't tell a short reply from a full one
// and start from zeroed fields where that matters.
int send(const DriverHandle& h, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
         std::uint32_t out_size, std::int32_t& err) {
  return win_ioctl(native(h), code, in, in_size, out, out_size, nullptr, &err);
}

// Serves the requests whose whole input is one 32-bit number. fail_text is a run-time format
// string that needs one {} for the error number; without it the number is missing from the log.
int send_u32(const DriverHandle& h, std::uint32_t code, std::uint32_t value, const char* fail_text) {
  std::int32_t err = 0;
  if (!send(h, code, &value, sizeof(value), nullptr, 0, err)) {
    os_log()->error(fmt::runtime(fail_text), err);
    return failure(err);
  }
  return 0;
}

int send_reset(const DriverHandle& h, std::uint32_t code, std::uint32_t dg_id, std::uint32_t instance,
               const char* fail_text) {
  // The braces fill the request by position, dg_id first and instance second, so the order must
  // match the field order of DriveResetRequest.
  driver::DriveResetRequest req{dg_id, instance};
  std::int32_t err = 0;
  if (!send(h, code, &req, sizeof(req), nullptr, 0, err)) {
    os_log()->error(fmt::runtime(fail_text), err);
    return failure(err);
  }
  return 0;
}

// Sends `payload` in a service-request envelope; on success copies the payload the
// driver returned back when `back` is set.
int send_envelope(const DriverHandle& h, std::uint32_t inner, void* payload, std::uint32_t length, bool back,
                  const char* fail_text) {
  // One buffer is both input and output, so the driver's reply overwrites the request. It is a
  // scratch copy, which keeps the caller's payload unchanged when the request fails or back is
  // false.
  std::vector<BYTE> buf;
  try {
    buf.assign(driver::service_irp_size(length), 0);
  } catch (const std::bad_alloc&) {
    os_log()->error("Failed to alloc buffer");
    return -12;
  }
  // The header carries the inner code and the payload length, and the payload follows directly
  // after it. service_irp_size(length) therefore has to cover at least sizeof(hdr) + length bytes,
  // or the copies below would run past the buffer.
  driver::ServiceIrpHeader hdr{inner, length};
  std::memcpy(buf.data(), &hdr, sizeof(hdr));
  std::memcpy(buf.data() + sizeof(hdr), payload, length);
  std::int32_t err = 0;
  auto size = static_cast<std::uint32_t>(buf.size());
  if (!send(h, driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE, buf.data(), size, buf.data(), size, err)) {
    os_log()->error(fmt::runtime(fail_text), err);
    return failure(err);
  }
  // The copy back takes the same length that was sent, so a reply can update the payload but not
  // grow it.
  if (back) std::memcpy(payload, buf.data() + sizeof(hdr), length);
  return 0;
}

// Copies text into a zero-filled field, cut to the field's size.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  // Text that fills the field leaves no terminating zero: 300 characters put into a 223-byte field
  // keep the first 223 and nothing after them. A reader of the field has to bound its scan by the
  // field size.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

int kavro_drv_get_dma_pool(const DriverHandle& h, driver::KAVRO_DMA_Pool& pool) {
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_GET_DMA_POOL, nullptr, 0, &pool, sizeof(pool), err)) {
    os_log()->error("Failed to get DMA pool, error = {}", err);
    return failure(err);
  }
  return 0;
}

int kavro_drv_get_prealloc_mem(const DriverHandle& h, driver::PreallocMemInfo& info) {
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_GET_PREALLOC_MEM, nullptr, 0, &info, sizeof(info), err)) {
    os_log()->error("Failed to get prealloc memory, error = {}", err);
    return failure(err);
  }
  return 0;
}

void* kavro_drv_map_addr(const DriverHandle& h, std::uint64_t paddr, std::uint64_t length) {
  // The request doubles as the reply buffer: vaddr goes in as 0 and the driver's answer is read
  // from the same field. The three values are physical address, virtual address and length, in
  // that order.
  driver::MapAddrRequest req{paddr, 0, length};
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_MAP_ADDR, &req, sizeof(req), &req, sizeof(req), err)) {
    os_log()->error("Failed to map address, error = {}", err);
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(req.vaddr));
}

// Takes the address returned by kavro_drv_map_addr along with the physical address and length.
// There is no return value, so a failure shows up in the log alone.
void kavro_drv_unmap_addr(const DriverHandle& h, std::uint64_t paddr, void* vaddr, std::uint64_t length) {
  driver::MapAddrRequest req{paddr, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(vaddr)), length};
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_UNMAP_ADDR, &req, sizeof(req), nullptr, 0, err))
    os_log()->error("Failed to unmap address, error = {}", err);
}

int kavro_drv_query_pci_nvme(const DriverHandle& h, driver::PciNvmeQuery& query) {
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_PCI_NVME_QUERY, &query, sizeof(query), &query, sizeof(query), err)) {
    os_log()->error("Failed to query pci-nvme, error = {}", err);
    return failure(err);
  }
  // A request that succeeds but reports zero capacity still counts as a failure with -12. The
  // query has been overwritten by the reply at that point.
  return query.capacity != 0 ? 0 : -12;
}

int kavro_drv_pci_nvme_dealloc(const DriverHandle& h, std::uint32_t instance) {
  return send_u32(h, driver::IOCTL_PCI_NVME_DEALLOC, instance, "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int kavro_drv_pci_nvme_reset(const DriverHandle& h, std::uint32_t dg_id, std::uint32_t instance) {
  return send_reset(h, driver::IOCTL_PCI_NVME_RESET, dg_id, instance, "IOCTL_PCI_NVME_RESET with error {}");
}

int kavro_drv_alloc_id(const DriverHandle& h) {
  std::uint32_t id = 0;
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof(id), err)) {
    os_log()->error("Failed to alloc ID, error = {}", err);
    return failure(err);
  }
  // Clearing the top bit keeps the id non-negative, so callers can tell it from the negative error
  // codes. A reply of 7 is returned as 7.
  return static_cast<int>(id & 0x7FFFFFFF);
}

int kavro_drv_free_id(const DriverHandle& h, std::uint32_t instance) {
  return send_u32(h, driver::IOCTL_FREE_ID, instance, "Failed to free ID, error = {}");
}

// Finds the PDO name of the device whose interface path is in req.path and stores it in
// req.pdo_name. The path is opened in an empty device information set, the interface leads to its
// device node, and the name is read as a property of that node. Returns -2 when the set or the
// interface can't be opened and -22 when a later step fails; req.path is left as it was.
int get_pdo_name(driver::BlkCreateRequest& req) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    os_log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  // req.path may fill its field without a terminator; the extra zero byte here ends the string
  // before it is converted.
  char path[sizeof(req.path) + 1] = {};
  std::memcpy(path, req.path, sizeof(req.path));
  wstring wide = multibyte_to_wide(path, CP_UTF8);
  int rc = 0;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  DEVPROPTYPE type = 0;
  if (!SetupDiOpenDeviceInterfaceW(set, wide.c_str(), 0, &iface)) {
    os_log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    // Called without a detail buffer, this is expected to fail with ERROR_INSUFFICIENT_BUFFER.
    // What it is called for is info, which receives the device node and is needed for the property
    // read below; a different error means info can't be used.
    rc = -2;
  } else if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info) &&
             GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    os_log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    rc = -22;
  } else {
    // Cleared first so that a short name leaves no bytes of an earlier value behind it.
    std::memset(req.pdo_name, 0, sizeof(req.pdo_name));
    if (!SetupDiGetDevicePropertyW(set, &info, &PDO_NAME_KEY, &type, reinterpret_cast<PBYTE>(req.pdo_name),
                                   sizeof(req.pdo_name), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
      os_log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    }
  }
  // Reached from each branch above, so the set is released on failure too; an early return added
  // before this line would leak it.
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// The lookup has to come first because it reads req.path, which is wiped before the request is
// sent. If the lookup fails, the path is still intact; after that the caller's path is gone
// whether or not the driver accepts the request. On success req holds the driver's reply.
int kavro_drv_blk_create(const DriverHandle& h, driver::BlkCreateRequest& req) {
  int rc = get_pdo_name(req);
  if (rc != 0) {
    // The length is bounded because the path field need not end in a zero byte.
    os_log()->error("Failed to get PDO name of {}", std::string(req.path, strnlen(req.path, sizeof(req.path))));
    return rc;
  }
  std::memset(req.path, 0, sizeof(req.path));
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_BLK_CREATE, &req, sizeof(req), &req, sizeof(req), err)) {
    os_log()->error("IOCTL_BLK_CREATE with error {}", err);
    return failure(err);
  }
  return 0;
}

int kavro_drv_blk_destroy(const DriverHandle& h, std::uint32_t instance) {
  return send_u32(h, driver::IOCTL_BLK_DESTROY, instance, "IOCTL_BLK_DESTROY with error {}");
}

int kavro_drv_blk_reset(const DriverHandle& h, std::uint32_t dg_id, std::uint32_t instance) {
  return send_reset(h, driver::IOCTL_BLK_RESET, dg_id, instance, "IOCTL_BLK_RESET with error {}");
}

int kavro_drv_dg_create(const DriverHandle& h, const driver::DgCreatePayload& payload) {
  // send_envelope takes a writable pointer, so the const payload is copied instead of having its
  // const cast away.
  driver::DgCreatePayload copy = payload;
  return send_envelope(h, driver::IOCTL_DG_CREATE, &copy, sizeof(copy), false, "IOCTL_DG_CREATE with error {}");
}

int kavro_drv_dg_destroy(const DriverHandle& h, std::uint32_t dg_id) {
  return send_envelope(h, driver::IOCTL_DG_DESTROY, &dg_id, sizeof(dg_id), false, "IOCTL_DG_DESTROY with error {}");
}

int kavro_drv_dg_reset(const DriverHandle& h, std::uint32_t dg_id) {
  return send_envelope(h, driver::IOCTL_DG_RESET, &dg_id, sizeof(dg_id), false, "IOCTL_DG_RESET with error {}");
}

int kavro_drv_vd_create(const DriverHandle& h, driver::VdCreatePayload& payload) {
  // The one envelope request here that copies the reply back: on success payload holds what the
  // driver returned, on failure it keeps the caller's values.
  return send_envelope(h, driver::IOCTL_VD_CREATE, &payload, sizeof(payload), true, "IOCTL_VD_CREATE with error {}");
}

int kavro_drv_vd_destroy(const DriverHandle& h, std::uint32_t key) {
  return send_envelope(h, driver::IOCTL_VD_DESTROY, &key, sizeof(key), false, "IOCTL_VD_DESTROY with error {}");
}

// The 64-bit value is sent as eight bytes just as the caller packed it; nothing here splits or
// checks its parts.
int kavro_drv_vd_resume(const DriverHandle& h, std::uint64_t key_and_ready) {
  return send_envelope(h, driver::IOCTL_VD_RESUME, &key_and_ready, sizeof(key_and_ready), false,
                       "IOCTL_VD_RESUME with error {}");
}

int kavro_drv_get_cpu_nr(const DriverHandle& h) {
  std::uint32_t n = 0;
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_GET_CPU_NR, nullptr, 0, &n, sizeof(n), err)) {
    os_log()->error("Failed to get cpu nr, {}", err);
    return failure(err);
  }
  // As with the id above, the top bit is cleared so that a count can't be mistaken for a negative
  // error code.
  return static_cast<int>(n & 0x7FFFFFFF);
}

int kavro_drv_dblfw_setup(const DriverHandle& h, const driver::DblfwSetupRequest& req) {
  driver::DblfwSetupRequest copy = req;
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_DBLFW_SETUP, &copy, sizeof(copy), nullptr, 0, err)) {
    os_log()->error("IOCTL_DBLFW_SETUP with error {}", err);
    return failure(err);
  }
  return 0;
}

int kavro_drv_dblfw_clear(const DriverHandle& h, std::uint32_t instance) {
  return send_u32(h, driver::IOCTL_DBLFW_CLEAR, instance, "IOCTL_DBLFW_CLEAR with error {}");
}

int kavro_drv_get_version(const DriverHandle& h, std::string& version) {
  char text[64] = {};
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_GET_DRIVER_VERSION, nullptr, 0, text, sizeof(text), err)) {
    os_log()->error("IOCTL_GET_DRIVER_VERSION with error {}", err);
    return failure(err);
  }
  // The scan stops at 64 bytes, so a reply without a terminator gives a 64-character version and
  // doesn't read beyond the array. version is left alone on failure.
  version.assign(text, strnlen(text, sizeof(text)));
  return 0;
}

int kavro_drv_forcekmem_set(const DriverHandle& h, const std::string& nqn) {
  char field[223];
  // The full 223 bytes are sent whatever the length of nqn: shorter text is padded with zeros and
  // longer text is cut.
  put_text(field, nqn);
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_FORCEKMEM_SET, field, sizeof(field), nullptr, 0, err)) {
    os_log()->error("IOCTL_FORCEKMEM_SET with error {}", err);
    return failure(err);
  }
  return 0;
}

// Moves data between the caller's memory and the device, with req.buffer holding the address as an
// integer. For a write the data are appended to the request, so 512 bytes make an input of
// sizeof(req) + 512. For a read the input is the request alone and the driver's output goes
// straight into the caller's buffer, which must hold req.length bytes and stay valid until the
// call returns. A request of another kind carries no data either way.
int kavro_drv_pci_internal_io(const DriverHandle& h, const driver::PciInternalIoRequest& req) {
  const auto length = static_cast<std::uint32_t>(req.length);
  auto* data = reinterpret_cast<BYTE*>(static_cast<std::uintptr_t>(req.buffer));
  std::vector<BYTE> in(sizeof(req) + (req.kind == driver::PCI_INTERNAL_IO_WRITE ? length : 0));
  std::memcpy(in.data(), &req, sizeof(req));
  if (req.kind == driver::PCI_INTERNAL_IO_WRITE && length) std::memcpy(in.data() + sizeof(req), data, length);
  void* out = req.kind == driver::PCI_INTERNAL_IO_READ ? data : nullptr;
  std::uint32_t out_size = req.kind == driver::PCI_INTERNAL_IO_READ ? length : 0;
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_PCI_INTERNAL_IO, in.data(), static_cast<std::uint32_t>(in.size()), out, out_size, err)) {
    os_log()->error("IOCTL_PCI_INTERNAL_IO with error {}", err);
    return failure(err);
  }
  return 0;
}

int kavro_drv_set_pd_dg_id(const DriverHandle& h, const std::string& guid, std::int32_t dg_id) {
  // Value initialisation zeroes the whole request, so no stray stack bytes reach the driver in
  // fields or padding that aren't set below.
  driver::SetPdDgIdRequest req{};
  put_text(req.guid, guid);
  req.dg_id = dg_id;
  std::int32_t err = 0;
  if (!send(h, driver::IOCTL_SET_PD_DG_ID, &req, sizeof(req), nullptr, 0, err)) {
    os_log()->error("IOCTL_SET_PD_DG_ID with error {}", err);
    return failure(err);
  }
  return 0;
}

int kavro_drv_pci_nvme_ctrler_disable(const DriverHandle& h, std::uint32_t instance) {
  return send_u32(h, driver::IOCTL_PCI_NVME_CTRLER_DISABLE, instance, "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

// The ellipsis accepts any argument list, so this can be called with the arguments of any
// operation; they are ignored and the result is a constant.
int os_op_unavailable(...) { return -1; }
int os_op_not_supported(...) { return -130; }

// Works out a limit for a mode and member count, plus a shift derived from it. RAID5 and RAID6
// count data members only, RAID1 is fixed at 128 whatever the count, and other modes get 128 per
// member up to 2048.
VdLimit vd_create_limit(int mode, int members) {
  std::uint32_t limit = 0;
  if (mode == DGM_RAID5 || mode == DGM_RAID6) {
    int d = members - (mode == DGM_RAID5 ? 1 : 2);
    // Too few members still count as one data member, which keeps unit nonzero for the division
    // below.
    if (d < 1) d = 1;
    std::uint32_t cap = std::min<std::uint32_t>(124u * static_cast<std::uint32_t>(d), 2048u);
    std::uint32_t unit = 4u * static_cast<std::uint32_t>(d);
    // Rounds down to a whole multiple of unit, which changes the result only once the 2048 cap
    // applies. RAID5 with 5 members has d = 4 and stays at 496; RAID6 with 20 has d = 18, is
    // capped to 2048 and comes down to 28 * 72 = 2016.
    limit = cap / unit * unit;
  } else if (mode == DGM_RAID1) {
    limit = 128;
  } else {
    // A negative member count is treated as 0 before the unsigned conversion, which would
    // otherwise turn it into a huge number.
    limit = std::min<std::uint32_t>(128u * static_cast<std::uint32_t>(std::max(members, 0)), 2048u);
  }
  // This is the base-2 logarithm of limit, rounded down, minus 2, then held between 5 and 9. A
  // limit of 2048 gives 11 - 2 = 9, 496 gives 8 - 2 = 6, and 128 gives 7 - 2 = 5.
  int shift = limit ? std::bit_width(limit) - 1 - 2 : 0;
  shift = std::clamp(shift, 5, 9);
  return VdLimit{limit, static_cast<std::uint8_t>(shift)};
}

}  // namespace kavro::os
