/*
 * Talks to NVMe drives through the Windows storage stack and decodes the raw identify data. The
 * handle-level functions build a zeroed request buffer, send it, check the reply in that same
 * buffer and copy out the result. The path-level functions open the device for one call, use those
 * functions and the decoders, and let ScopedHandle close it. Failures are negative: the negated
 * system error if the open fails, otherwise -5, -12 or -22.
 */
#include "kavro/os/nvme_admin.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "device_open.h"
#include "kavro/byte_order.h"
#include "os_log.h"

#ifndef DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED
// A fallback for SDK headers that don't define the flag; nvme_dealloc uses it.
#define DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED 0x80000000u
#endif

namespace kavro::os {

namespace {

// Header of the query buffer: STORAGE_PROPERTY_QUERY up to its parameters, then
// STORAGE_PROTOCOL_SPECIFIC_DATA; the data follow at byte 48.
constexpr DWORD QUERY_DATA_OFFSET =
    offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
// The offsets in this file rely on these layouts: 8 bytes before the parameters plus a 40-byte
// protocol record give 48. A changed structure then stops the build instead of shifting the data.
static_assert(QUERY_DATA_OFFSET == 48);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);

// Returns null instead of throwing when memory runs out, and the trailing parentheses zero the
// bytes, so request fields that aren't set go out as 0.
std::unique_ptr<BYTE[]> alloc_zeroed(std::size_t size) {
  return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]());
}

// Fills the query buffer for one NVMe protocol-data request.
void fill_protocol_query(BYTE* buffer, DWORD data_type, DWORD value, DWORD sub_value, DWORD length) {
  auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer);
  auto* proto = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(query->AdditionalParameters);
  query->PropertyId = StorageDeviceProtocolSpecificProperty;
  query->QueryType = PropertyStandardQuery;
  proto->ProtocolType = ProtocolTypeNvme;
  proto->DataType = data_type;
  proto->ProtocolDataRequestValue = value;
  proto->ProtocolDataRequestSubValue = sub_value;
  // The offset counts from the start of the protocol record, not of the buffer: 40 here means byte
  // 8 + 40 = 48 of the buffer.
  proto->ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  proto->ProtocolDataLength = length;
}

// The reply replaces the query in the same buffer. Version and Size must both equal the
// descriptor's own size of 48 before its other fields are used.
bool descriptor_valid(const BYTE* buffer) {
  const auto* desc = reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buffer);
  return desc->Version == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) &&
         desc->Size == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
}

const STORAGE_PROTOCOL_SPECIFIC_DATA& reply_data(const BYTE* buffer) {
  return reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(buffer)->ProtocolSpecificData;
}

// The reply's data, which lie ProtocolDataOffset bytes after its protocol record,
// when they fit in the buffer; null otherwise.
const BYTE* reply_payload(const BYTE* buffer, std::size_t buffer_size, std::size_t length) {
  const auto& data = reply_data(buffer);
  // The offset comes from the reply, so it is checked rather than assumed: 40 gives a start of 8 +
  // 40 = 48. Testing start against buffer_size first keeps the subtraction from wrapping below
  // zero.
  std::size_t start = offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) + data.ProtocolDataOffset;
  if (start > buffer_size || buffer_size - start < length) return nullptr;
  return buffer + start;
}

// Blocks until the request is done, as no OVERLAPPED is passed; the handle must therefore not be
// opened for overlapped I/O. The returned byte count is dropped, so callers judge the reply by its
// content.
BOOL send_in_out(HANDLE handle, DWORD code, BYTE* buffer, DWORD size) {
  DWORD returned = 0;
  return DeviceIoControl(handle, code, buffer, size, buffer, size, &returned, nullptr);
}

void trim_trailing_spaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Opens the path as every path operation does; logs the failure.
HANDLE open_nvme_path(const std::string& path, DWORD& error) {
  HANDLE h = open_device(path, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) {
    // Set only on failure and saved before logging, so the callers' negated return value is the
    // error of the open itself.
    error = GetLastError();
    os_log()->error("Failed to CreateFile {}: {}", path, error);
  }
  return h;
}

}  // namespace

// Copies the controller's identify data to out, which must have room for NVME_IDENTIFY_SIZE bytes
// and is written only on success.
int nvme_identify_ctrl(HANDLE handle, void* out) {
  constexpr DWORD size = QUERY_DATA_OFFSET + NVME_IDENTIFY_SIZE;
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  // The request value is the identify selector: 1 asks for the controller, 0 in nvme_identify_ns
  // for a namespace.
  fill_protocol_query(buffer.get(), NVMeDataTypeIdentify, 1, 0, NVME_IDENTIFY_SIZE);
  if (!send_in_out(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), size)) {
    os_log()->error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (!descriptor_valid(buffer.get())) {
    os_log()->error("Get Identify Controller Data - data descriptor header not valid.");
    return -22;
  }
  const BYTE* data = reply_payload(buffer.get(), size, NVME_IDENTIFY_SIZE);
  // Guards against an empty reply: the vendor id at byte 0 and the number of namespaces at byte
  // 516 must both be nonzero.
  if (!data || get_le16(data) == 0 || get_le32(data + 516) == 0) {
    os_log()->error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(out, data, NVME_IDENTIFY_SIZE);
  return 0;
}

// The namespace id travels as the sub-value of the request. out needs NVME_IDENTIFY_SIZE bytes and
// is untouched on failure.
int nvme_identify_ns(HANDLE handle, std::uint32_t nsid, void* out) {
  constexpr DWORD size = QUERY_DATA_OFFSET + NVME_IDENTIFY_SIZE;
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  fill_protocol_query(buffer.get(), NVMeDataTypeIdentify, 0, nsid, NVME_IDENTIFY_SIZE);
  if (!send_in_out(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), size)) {
    os_log()->error("Identify Namespace: DeviceIoControl failed");
    return -22;
  }
  if (!descriptor_valid(buffer.get())) {
    os_log()->error("Get Identify Namespace Data - data descriptor header not valid.");
    return -22;
  }
  const auto& reply = reply_data(buffer.get());
  const BYTE* data = reply_payload(buffer.get(), size, NVME_IDENTIFY_SIZE);
  // An offset below the record's own size would make the data overlap the record, so it is refused
  // even if it lies within the buffer.
  if (reply.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) ||
      reply.ProtocolDataLength < NVME_IDENTIFY_SIZE || !data) {
    os_log()->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(out, data, NVME_IDENTIFY_SIZE);
  return 0;
}

int nvme_get_smart_log(HANDLE handle, void* out) {
  constexpr DWORD size = QUERY_DATA_OFFSET + NVME_SMART_LOG_SIZE;
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  // Log page 2 is the SMART and health log; sub-value 0 leaves the optional field unused.
  fill_protocol_query(buffer.get(), NVMeDataTypeLogPage, 2, 0, NVME_SMART_LOG_SIZE);
  if (!send_in_out(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), size)) {
    os_log()->error("Get SMART Data: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  const BYTE* data = descriptor_valid(buffer.get()) ? reply_payload(buffer.get(), size, NVME_SMART_LOG_SIZE)
                                                    : nullptr;
  if (!data) {
    os_log()->error("Get SMART Data - data descriptor header not valid.");
    return -22;
  }
  std::memcpy(out, data, NVME_SMART_LOG_SIZE);
  return 0;
}

// Reads one feature, with fid as the request value and cdw11 as the sub-value. A refused request
// gives -5 and a malformed reply -22; cdw0 is set only on success.
int nvme_get_feature(HANDLE handle, std::uint32_t fid, std::uint32_t cdw11, std::uint32_t& cdw0) {
  constexpr DWORD size = QUERY_DATA_OFFSET + 4;
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  fill_protocol_query(buffer.get(), NVMeDataTypeFeature, fid, cdw11, 4);
  if (!send_in_out(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), size)) {
    os_log()->error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!descriptor_valid(buffer.get())) {
    os_log()->error("nvme_get_featulre: Data descriptor header not valid.");
    return -22;
  }
  const auto& reply = reply_data(buffer.get());
  if (reply.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) || reply.ProtocolDataLength < 4) {
    os_log()->error("nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
    return -22;
  }
  // The feature's value comes back in this field of the protocol record, so the four bytes after
  // the record aren't read.
  cdw0 = reply.FixedProtocolReturnData;
  return 0;
}

int nvme_set_feature(HANDLE handle, std::uint32_t fid, std::uint32_t value) {
  constexpr DWORD size =
      offsetof(STORAGE_PROPERTY_SET, AdditionalParameters) + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) + 4;
  // Setting uses the larger extended record, hence a layout of its own: 8 bytes of header, 64 of
  // record and 4 of data make 76.
  static_assert(size == 76);
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  auto* set = reinterpret_cast<STORAGE_PROPERTY_SET*>(buffer.get());
  auto* proto = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(set->AdditionalParameters);
  set->PropertyId = StorageDeviceProtocolSpecificProperty;
  set->SetType = PropertyStandardSet;
  proto->ProtocolType = ProtocolTypeNvme;
  proto->DataType = NVMeDataTypeFeature;
  // The feature id and its new value go in these two fields, the counterparts of the request value
  // and sub-value in nvme_get_feature.
  proto->ProtocolDataValue = fid;
  proto->ProtocolDataSubValue = value;
  proto->ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  proto->ProtocolDataLength = 4;
  if (!send_in_out(handle, IOCTL_STORAGE_SET_PROPERTY, buffer.get(), size)) {
    os_log()->error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!descriptor_valid(buffer.get())) {
    os_log()->error("nvme_set_featulre: Data descriptor header not valid.");
    return -22;
  }
  return 0;
}

// Discards the contents of the whole device, not of a chosen range, so callers must be sure that
// nothing on it is still needed.
int nvme_dealloc(HANDLE handle) {
  constexpr DWORD size = sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES);
  auto buffer = alloc_zeroed(size);
  if (!buffer) {
    os_log()->error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
    return -12;
  }
  auto* dsm = reinterpret_cast<DEVICE_MANAGE_DATA_SET_ATTRIBUTES*>(buffer.get());
  dsm->Size = size;
  dsm->Action = DeviceDsmAction_Trim;
  // The entire-range flag means no list of ranges follows, which is why the buffer is just the
  // structure itself.
  dsm->Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
  if (!send_in_out(handle, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, buffer.get(), size)) {
    os_log()->error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

// Uses the drive's own subsystem NQN at byte 768, and builds one from the ids, serial and model if
// that is blank or the version field at byte 80 is 0. ctrl must point to a full identify block.
std::string nvme_nqn_from_identify(const std::uint8_t* ctrl) {
  const char* subnqn = reinterpret_cast<const char*>(ctrl + 768);
  // The field may fill its 256 bytes without a terminator, so the scan is bounded.
  std::string nqn(subnqn, strnlen(subnqn, 256));
  trim_trailing_spaces(nqn);
  if (nqn.empty() || get_le32(ctrl + 80) == 0) {
    char area[256] = {};
    // Vendor and subsystem vendor ids are padded to four hex digits: 0x1234 and 0x001b give
    // "1234001b" after the colon. That makes 35 characters, so with 20 of serial and 40 of model
    // the text ends at 95, well inside area.
    int n = std::snprintf(area, sizeof(area), "nqn.2014.08.org.nvmexpress:%04x%04x", get_le16(ctrl), get_le16(ctrl + 2));
    std::size_t used = static_cast<std::size_t>(n);
    std::memcpy(area + used, ctrl + 4, 20);   // SN
    std::memcpy(area + used + 20, ctrl + 24, 40);  // MN
    // Serial and model are copied raw, so the spaces that pad the serial stay in the middle of the
    // name and only those at the end go. A zero byte in either one cuts the name there.
    nqn.assign(area, strnlen(area, sizeof(area)));
    trim_trailing_spaces(nqn);
  }
  return nqn;
}

// Capacity in bytes is the block count shifted by the block-size exponent of the format in use.
// With format 1 the exponent is at byte 128 + 4 + 2 = 134; if it is 12, then 1000000 blocks give
// 4096000000 bytes.
std::uint64_t nvme_capacity_from_identify(const std::uint8_t* ns) {
  std::uint64_t nsze = get_le64(ns);
  unsigned format = ns[26] & 0x0F;
  unsigned lbads = ns[128 + 4 * format + 2];
  // An exponent of 0 is taken as 9, that is 512-byte blocks. One of 64 or more would be an
  // undefined shift, so the result is 0 instead.
  if (lbads == 0) lbads = 9;
  return lbads < 64 ? nsze << lbads : 0;
}

// Maps support bits of the identify data to capability flags. An oncs of 0x000D has bits 0, 2 and
// 3 set and gives compare, deallocate and write zeroes; bit 0 of byte 525 reports a volatile write
// cache.
std::uint64_t nvme_ctrl_caps(const std::uint8_t* ctrl) {
  std::uint64_t caps = 0;
  std::uint16_t oacs = get_le16(ctrl + 256);
  std::uint16_t oncs = get_le16(ctrl + 520);
  if (oacs & (1u << 3)) caps |= NVME_CAP_NS_MGMT;
  if (oncs & (1u << 2)) caps |= NVME_CAP_DEALLOCATE;
  if (oncs & (1u << 3)) caps |= NVME_CAP_WRITE_ZEROES;
  if (oncs & (1u << 0)) caps |= NVME_CAP_COMPARE;
  if (ctrl[525] & 1u) caps |= NVME_CAP_VWC;
  return caps;
}

// The low three bits of byte 33 tell what deallocated blocks read as; 1 means zeros, and other
// values promise nothing of the kind.
std::uint64_t nvme_ns_caps(const std::uint8_t* ns) { return (ns[33] & 0x7) == 1 ? NVME_CAP_DEALLOC_READS_ZERO : 0; }

int kavro_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& fw_rev, std::uint64_t& capacity, std::string& transport,
                           NvmeCtrlLimits* limits) {
  // Done before the open, so the limits are marked unknown even when the call fails. Nothing later
  // in this function fills them in.
  if (limits) {
    *limits = NvmeCtrlLimits{};
    limits->queue_len = NVME_LIMITS_UNKNOWN;
  }
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  // The negated system error can equal one of the fixed codes: access denied is error 5 and also
  // comes out as -5.
  if (!h.valid()) return -static_cast<int>(error);
  std::uint8_t ctrl[NVME_IDENTIFY_SIZE];
  int rc = nvme_identify_ctrl(h.get(), ctrl);
  if (rc != 0) return rc;
  // These fields keep their full width, including padding spaces, so a caller comparing or showing
  // them has to trim them itself.
  model.assign(reinterpret_cast<const char*>(ctrl + 24), 40);
  serial.assign(reinterpret_cast<const char*>(ctrl + 4), 20);
  fw_rev.assign(reinterpret_cast<const char*>(ctrl + 64), 8);
  transport = "pcie";
  nqn = nvme_nqn_from_identify(ctrl);
  std::uint8_t ns[NVME_IDENTIFY_SIZE];
  // Capacity comes from namespace 1 alone. If this step fails, the strings above are already set
  // but capacity is not.
  rc = nvme_identify_ns(h.get(), 1, ns);
  if (rc != 0) {
    os_log()->error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  capacity = nvme_capacity_from_identify(ns);
  return 0;
}

// Joins the flags of the controller with those of namespace 1. If the namespace step fails, caps
// already holds the controller's flags, so its value counts only when the return is 0.
int kavro_os_nvme_get_caps(const std::string& path, std::uint64_t& caps) {
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  if (!h.valid()) return -static_cast<int>(error);
  caps = 0;
  std::uint8_t data[NVME_IDENTIFY_SIZE];
  int rc = nvme_identify_ctrl(h.get(), data);
  if (rc != 0) {
    os_log()->error("Failed to identify {}: {}", path, rc);
    return rc;
  }
  caps |= nvme_ctrl_caps(data);
  // The same buffer is reused, so the controller data must have been decoded before this call
  // overwrites them.
  rc = nvme_identify_ns(h.get(), 1, data);
  if (rc != 0) {
    os_log()->error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  caps |= nvme_ns_caps(data);
  return 0;
}

// out must have room for NVME_SMART_LOG_SIZE bytes and changes only on success.
int kavro_os_nvme_get_smart(const std::string& path, void* out) {
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  if (!h.valid()) return -static_cast<int>(error);
  std::uint8_t log[NVME_SMART_LOG_SIZE];
  int rc = nvme_get_smart_log(h.get(), log);
  if (rc == 0) std::memcpy(out, log, sizeof(log));
  return rc;
}

int kavro_os_nvme_get_write_cache(const std::string& path, bool& enabled) {
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  if (!h.valid()) return -static_cast<int>(error);
  std::uint32_t cdw0 = 0;
  int rc = nvme_get_feature(h.get(), NVME_FEAT_VOLATILE_WC, 0, cdw0);
  // Any nonzero value counts as enabled; on failure the caller's variable keeps its old value.
  if (rc == 0) enabled = cdw0 != 0;
  return rc;
}

int kavro_os_nvme_set_write_cache(const std::string& path, std::uint32_t value) {
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  if (!h.valid()) return -static_cast<int>(error);
  // Only the low byte is passed on, so 0x101 is sent as 1.
  return nvme_set_feature(h.get(), NVME_FEAT_VOLATILE_WC, value & 0xFF);
}

// Opens the device for this one request and returns the result of nvme_dealloc, which affects the
// whole device.
int kavro_os_nvme_dealloc(const std::string& path) {
  DWORD error = 0;
  ScopedHandle h(open_nvme_path(path, error));
  if (!h.valid()) return -static_cast<int>(error);
  return nvme_dealloc(h.get());
}

}  // namespace kavro::os
