// The emulated devices of the storage stack: disks, NVMe controllers and volumes.
#include <algorithm>
#include <cstring>

#include "stack_state.h"

namespace kavro::emu::storage {

namespace {

using win32::DeviceEntry;
using win32::DeviceInterface;
using win32::DevProperty;
using win32::EmuDevice;

constexpr DWORD ERROR_WRITE_PROTECT_EMU = 19;
constexpr DWORD ERROR_SECTOR_NOT_FOUND_EMU = 27;
// LBA size of an NVMe disk without an lba_shift property, and the unit its raw transfers are
// checked against.
constexpr DWORD SECTOR = 512;
constexpr DEVPROPKEY PKEY_PDO_NAME = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 16};

// memcpy because the fields lie in byte buffers with no promised alignment; the value is in host
// byte order.
std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Copies as much as fits and still reports success, with the copied count in returned. A caller
// can thus fetch just the head of a descriptor, read its Size and ask again with a larger buffer.
// Requests that must not be cut check out_size before they come here. With out_size 0 nothing is
// copied and out may be null.
DWORD put(void* out, DWORD out_size, const void* data, std::size_t size, DWORD* returned) {
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(out_size, size));
  if (n) std::memcpy(out, data, n);
  if (returned) *returned = n;
  return ERROR_SUCCESS;
}

// NVMe pass-through of one drive (protocol-specific property queries and sets, trim).
DWORD nvme_query(StorageStack::State& st, NvmeDrive& d, const std::vector<std::uint8_t>& in, void* out,
                 DWORD out_size, DWORD* returned) {
  // The protocol request lies in the query's trailing AdditionalParameters, so the input must hold
  // the fixed head and the whole request behind it.
  constexpr std::size_t head = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
  if (in.size() < head + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) return ERROR_INVALID_PARAMETER;
  STORAGE_PROTOCOL_SPECIFIC_DATA req;
  std::memcpy(&req, in.data() + head, sizeof(req));
  if (req.ProtocolType != ProtocolTypeNvme) return ERROR_NOT_SUPPORTED;
  std::vector<std::uint8_t> data;
  std::uint32_t cdw0 = 0;
  {
    // The lock covers only the copy into data and cdw0. The reply is built from that copy
    // afterwards, so a feature set meanwhile by nvme_set cannot change it halfway.
    std::scoped_lock lock(st.mu);
    switch (req.DataType) {
      case NVMeDataTypeIdentify:
        // The request value is the Identify CNS: 1 asks for the controller data, 0 for a
        // namespace, whose ID comes in the sub-value. Namespace 1 is the only one here.
        if (req.ProtocolDataRequestValue == 1)
          data.assign(d.id_ctrl.begin(), d.id_ctrl.end());
        else if (req.ProtocolDataRequestValue == 0 && req.ProtocolDataRequestSubValue == 1)
          data.assign(d.id_ns.begin(), d.id_ns.end());
        else
          return ERROR_INVALID_PARAMETER;
        break;
      case NVMeDataTypeLogPage:
        // Log page 2 is the SMART and health log, the one page the drive keeps.
        if (req.ProtocolDataRequestValue != 2) return ERROR_NOT_SUPPORTED;
        data.assign(d.smart.begin(), d.smart.end());
        break;
      // A feature's value travels in the descriptor's FixedProtocolReturnData, as completion dword
      // 0 does on a real drive; the data part is just four zero bytes. A feature neither preset by
      // build_identify nor set since is an invalid parameter.
      case NVMeDataTypeFeature: {
        auto it = d.features.find(req.ProtocolDataRequestValue);
        if (it == d.features.end()) return ERROR_INVALID_PARAMETER;
        cdw0 = it->second;
        data.assign(4, 0);
        break;
      }
      default:
        return ERROR_NOT_SUPPORTED;
    }
  }
  // Features are exempt because their value is in the descriptor, so a caller may rightly ask with
  // a data length of 0.
  if (req.ProtocolDataLength < data.size() && req.DataType != NVMeDataTypeFeature) return ERROR_INVALID_PARAMETER;
  std::vector<std::uint8_t> reply(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) + data.size(), 0);
  STORAGE_PROTOCOL_DATA_DESCRIPTOR desc{};
  desc.Version = sizeof(desc);
  desc.Size = sizeof(desc);
  // The request is echoed first and then its offset, length and return value are overwritten; the
  // other order would lose them. The offset counts from the start of the protocol block, not of
  // the reply: with a 40-byte block behind the 8 bytes of Version and Size, the data starts at
  // reply byte 48.
  desc.ProtocolSpecificData = req;
  desc.ProtocolSpecificData.ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  desc.ProtocolSpecificData.ProtocolDataLength = static_cast<DWORD>(data.size());
  desc.ProtocolSpecificData.FixedProtocolReturnData = cdw0;
  std::memcpy(reply.data(), &desc, sizeof(desc));
  std::memcpy(reply.data() + sizeof(desc), data.data(), data.size());
  // Refused outright when too small, since put would otherwise cut the data and report success.
  if (out_size < reply.size()) return ERROR_INSUFFICIENT_BUFFER;
  return put(out, out_size, reply.data(), reply.size(), returned);
}

DWORD nvme_set(StorageStack::State& st, NvmeDrive& d, const std::vector<std::uint8_t>& in, void* out,
               DWORD out_size, DWORD* returned) {
  constexpr std::size_t head = offsetof(STORAGE_PROPERTY_SET, AdditionalParameters);
  // The first dword is the property ID, checked here because both device classes pass the input on
  // without looking at it.
  if (in.size() < head + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) || rd32(in.data()) != StorageDeviceProtocolSpecificProperty)
    return ERROR_INVALID_PARAMETER;
  STORAGE_PROTOCOL_SPECIFIC_DATA_EXT req;
  std::memcpy(&req, in.data() + head, sizeof(req));
  if (req.ProtocolType != ProtocolTypeNvme || req.DataType != NVMeDataTypeFeature) return ERROR_NOT_SUPPORTED;
  {
    std::scoped_lock lock(st.mu);
    // ProtocolDataValue is the feature ID and ProtocolDataSubValue its new value. An unknown ID is
    // added, and nvme_query finds it from then on. Setting feature 6 to 0 leaves "set feature 6=0"
    // in the journal.
    d.features[req.ProtocolDataValue] = req.ProtocolDataSubValue;
    st.note(d.name + ": set feature " + std::to_string(req.ProtocolDataValue) + "=" +
            std::to_string(req.ProtocolDataSubValue));
  }
  // The reply is the input with its first two dwords, property ID and set type, replaced by the
  // Version and Size of a descriptor.
  std::vector<std::uint8_t> reply(in);
  wr32(reply.data(), sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR));
  wr32(reply.data() + 4, sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR));
  return put(out, out_size, reply.data(), reply.size(), returned);
}

// The whole device trimmed, as the service's deallocation asks: the image reads
// zeros and holds no space (holes punched where the file system can).
DWORD nvme_trim_all(StorageStack::State& st, NvmeDrive& d) {
  if (!d.image) return ERROR_WRITE_PROTECT_EMU;
  // The discard runs before the lock is taken, so slow file work does not hold up other requests
  // on the state. The journal entry follows it, so only a trim that succeeded is noted.
  if (d.image->discard(0, d.image->size()) != 0) return ERROR_IO_DEVICE;
  std::scoped_lock lock(st.mu);
  st.note(d.name + ": trim all");
  return ERROR_SUCCESS;
}

std::vector<std::uint8_t> device_descriptor(const std::string& vendor, const std::string& product,
                                            const std::string& revision, const std::string& serial,
                                            STORAGE_BUS_TYPE bus) {
  // The fixed part is reserved as zeros, the strings are appended behind it, and the header is
  // copied in last, when its offsets and total size are known.
  std::vector<std::uint8_t> reply(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
  STORAGE_DEVICE_DESCRIPTOR desc{};
  desc.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  desc.BusType = bus;
  // Returns where the string starts, counted from the start of the reply. An offset is kept and
  // not a pointer, because the vector may move as it grows. If the vendor is "NVMe" and starts at
  // offset n, the product starts at n + 5, after the terminating zero.
  auto add = [&](const std::string& text) {
    DWORD at = static_cast<DWORD>(reply.size());
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(0);
    return at;
  };
  desc.VendorIdOffset = add(vendor);
  desc.ProductIdOffset = add(product);
  desc.ProductRevisionOffset = add(revision);
  desc.SerialNumberOffset = add(serial);
  desc.Size = static_cast<DWORD>(reply.size());
  std::memcpy(reply.data(), &desc, sizeof(desc));
  return reply;
}

std::vector<std::uint8_t> id_descriptor(const std::vector<Identifier>& ids) {
  // Entries start at the offset of Identifiers, which is less than the size of the struct, as that
  // includes a first placeholder byte and padding.
  std::vector<std::uint8_t> reply(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    // Rounded up to 4 bytes so that the next entry is aligned: 13 identifier bytes after the
    // 16-byte head make 29, stored as 32.
    std::size_t length = (offsetof(STORAGE_IDENTIFIER, Identifier) + id.bytes.size() + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> entry(length, 0);
    wr32(entry.data(), id.code_set);
    wr32(entry.data() + 4, id.type);
    // The overrides change only what the entry claims. The entry still takes its real length, so a
    // test can offer a lying descriptor whose bytes are otherwise well formed.
    std::uint16_t size = id.reported_size.value_or(static_cast<std::uint16_t>(id.bytes.size()));
    // A next offset of 0 ends the list, so the last entry gets it unless the override says
    // otherwise.
    std::uint16_t next = id.next_offset.value_or(i + 1 < ids.size() ? static_cast<std::uint16_t>(length) : 0);
    std::memcpy(entry.data() + 8, &size, 2);
    std::memcpy(entry.data() + 10, &next, 2);
    wr32(entry.data() + 12, id.association);
    std::memcpy(entry.data() + 16, id.bytes.data(), id.bytes.size());
    reply.insert(reply.end(), entry.begin(), entry.end());
  }
  wr32(reply.data(), sizeof(STORAGE_DEVICE_ID_DESCRIPTOR));
  // The size and count in the head stay the real ones even when entries lie about theirs.
  wr32(reply.data() + 4, static_cast<std::uint32_t>(reply.size()));
  wr32(reply.data() + 8, static_cast<std::uint32_t>(ids.size()));
  return reply;
}

// Also cuts: a text longer than n loses its end, so the result has exactly n characters.
std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// A Windows disk: an NVMe namespace on the inbox driver (drive set) or another disk.
class DiskDevice : public EmuDevice {
 public:
  // One of drive_ and disk_ is set and the other stays null; the members below choose by testing
  // drive_. The initializer of backend_ reads the member drive_ because the parameter has been
  // moved from by then, which relies on backend_ being declared after drive_ and disk_.
  DiskDevice(std::shared_ptr<StorageStack::State> st, std::shared_ptr<NvmeDrive> drive)
      : st_(std::move(st)), drive_(std::move(drive)), backend_(image_backend(drive_->image)) {}
  // A backend in the spec wins over its image, which is how a virtual drive's disk gets its bytes
  // from queues.
  DiskDevice(std::shared_ptr<StorageStack::State> st, std::shared_ptr<Disk> disk)
      : st_(std::move(st)),
        disk_(std::move(disk)),
        backend_(disk_->spec.backend ? disk_->spec.backend : image_backend(disk_->spec.image)) {}

  DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    if (returned) *returned = 0;
    // A null in gives an empty vector whatever in_size says, so the size checks of the single
    // requests catch it.
    std::vector<std::uint8_t> input(static_cast<const std::uint8_t*>(in),
                                    static_cast<const std::uint8_t*>(in) + (in ? in_size : 0));
    switch (code) {
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        // Eight bytes cover the property ID and the query type.
        if (input.size() < 8) return ERROR_INVALID_PARAMETER;
        std::uint32_t id = rd32(input.data());
        if (id == StorageDeviceProperty) {
          std::vector<std::uint8_t> reply = device_reply();
          return put(out, out_size, reply.data(), reply.size(), returned);
        }
        if (id == StorageDeviceIdProperty) {
          std::vector<std::uint8_t> reply = id_reply();
          return put(out, out_size, reply.data(), reply.size(), returned);
        }
        // Protocol queries need an NVMe drive; on other disks they fall through to not supported.
        if (id == StorageDeviceProtocolSpecificProperty && drive_)
          return nvme_query(*st_, *drive_, input, out, out_size, returned);
        return ERROR_NOT_SUPPORTED;
      }
      case IOCTL_STORAGE_SET_PROPERTY:
        return drive_ ? nvme_set(*st_, *drive_, input, out, out_size, returned) : ERROR_NOT_SUPPORTED;
      case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        return trim(input);
      case IOCTL_DISK_GET_LENGTH_INFO: {
        std::uint64_t size = length();
        if (out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
        return put(out, out_size, &size, 8, returned);
      }
      case IOCTL_STORAGE_READ_CAPACITY: {
        STORAGE_READ_CAPACITY cap{};
        if (out_size < sizeof(cap)) return ERROR_INSUFFICIENT_BUFFER;
        cap.Version = sizeof(cap);
        cap.Size = sizeof(cap);
        cap.BlockLength = block_length();
        // The division drops a partial last block, while DiskLength keeps the exact byte size. A
        // disk of 1 MiB with 4,096-byte blocks has 256 of them.
        cap.NumberOfBlocks.QuadPart = static_cast<LONGLONG>(length() / cap.BlockLength);
        cap.DiskLength.QuadPart = static_cast<LONGLONG>(length());
        return put(out, out_size, &cap, sizeof(cap), returned);
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        // Partition number 0 stands for the whole disk.
        STORAGE_DEVICE_NUMBER dn{FILE_DEVICE_DISK, number(), 0};
        if (out_size < sizeof(dn)) return ERROR_INSUFFICIENT_BUFFER;
        return put(out, out_size, &dn, sizeof(dn), returned);
      }
      case IOCTL_DISK_SET_DISK_ATTRIBUTES:
        return set_attributes(input);
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        return delete_layout();
      // The cache setting is a setting only (no bytes move): accepted, and
      // recorded by the registry so callers can be checked.
      case IOCTL_DISK_SET_CACHE_INFORMATION:
        return input.size() < sizeof(DISK_CACHE_INFORMATION) ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
      case IOCTL_EMU_GET_NUMA_NODE: {
        std::uint32_t node = drive_ ? static_cast<std::uint32_t>(drive_->desc.numa_node)
                                    : static_cast<std::uint32_t>(disk_->spec.numa_node);
        return put(out, out_size, &node, 4, returned);
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

  DWORD read(std::uint64_t offset, void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    // Checked before the buffer is filled or the backend called, so a refused read leaves both
    // alone and reports 0 bytes done.
    if (DWORD rc = check_range(offset, size)) return rc;
    if (!backend_)
      std::memset(buffer, 0, size);
    else if (DWORD rc = backend_->read(offset, buffer, size))
      return rc;
    if (done) *done = size;
    return ERROR_SUCCESS;
  }

  DWORD write(std::uint64_t offset, const void* buffer, DWORD size, DWORD* done) override {
    return write_at(offset, buffer, size, false, done);
  }
  // Differs from write only in the flag that tells the backend to write through.
  DWORD write_through(std::uint64_t offset, const void* buffer, DWORD size, DWORD* done) override {
    return write_at(offset, buffer, size, true, done);
  }
  DWORD flush() override { return backend_ ? backend_->flush() : ERROR_SUCCESS; }

 private:
  std::string name() const { return drive_ ? drive_->name : disk_->spec.name; }
  std::uint64_t length() const { return drive_ ? drive_->desc.size : disk_->spec.size; }
  // The namespace's LBA size for NVMe disks; other disks have the sectors of their spec.
  std::uint32_t block_length() const {
    if (!drive_) return disk_->spec.sector_size;
    auto it = drive_->desc.props.find("lba_shift");
    // An lba_shift of "12" gives 4,096-byte blocks. std::stoul throws on text that does not start
    // with a number, so the property must hold one.
    return it == drive_->desc.props.end() ? SECTOR : 1u << std::stoul(it->second);
  }
  // Takes the state lock itself, as writable, device_reply and id_reply do; the callers in this
  // class hold no lock when they call them.
  std::uint32_t number() const {
    std::scoped_lock lock(st_->mu);
    return drive_ ? drive_->disk_number : disk_->number;
  }

  // Raw disks move whole sectors inside the disk only, as Windows' raw disk access does.
  DWORD check_range(std::uint64_t offset, std::uint64_t size) const {
    const std::uint32_t sector = drive_ ? SECTOR : disk_->spec.sector_size;
    if (offset % sector || size % sector) return ERROR_INVALID_PARAMETER;
    // Compared by subtraction because offset + size could wrap around. On a disk of 1,024 bytes,
    // offset 512 with size 1,024 leaves 512 and is refused; offset 1,024 with size 0 passes.
    if (offset > length() || length() - offset < size) return ERROR_SECTOR_NOT_FOUND_EMU;
    return ERROR_SUCCESS;
  }

  // Writes need a store and a disk that is not read-only.
  DWORD writable() const {
    {
      // The lock ends before the transfer starts, so disks do not wait for each other's I/O. A
      // read-only bit set after this check does not stop a write that has already passed it.
      std::scoped_lock lock(st_->mu);
      if ((drive_ ? drive_->attrs : disk_->attrs) & DISK_ATTRIBUTE_READ_ONLY) return ERROR_WRITE_PROTECT_EMU;
    }
    return backend_ ? ERROR_SUCCESS : ERROR_WRITE_PROTECT_EMU;
  }

  // The one way to the backend for both kinds of write and for delete_layout. The range comes
  // first, then writable, which also proves backend_ is not null for the call after it. The done
  // count is all or nothing: it stays 0 on an error.
  DWORD write_at(std::uint64_t offset, const void* buffer, std::uint64_t size, bool write_through, DWORD* done) {
    if (done) *done = 0;
    if (DWORD rc = check_range(offset, size)) return rc;
    if (DWORD rc = writable()) return rc;
    if (DWORD rc = backend_->write(offset, buffer, size, write_through)) return rc;
    if (done) *done = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  }

  // Trim, the one data-set action offered. On an NVMe disk the whole-device
  // form is the service's deallocation of the drive. Otherwise the ranges (or
  // the whole disk) read back zeros afterwards, as deallocated blocks of these
  // disks do: they are writes of zeros, in whole sectors inside the disk, and a
  // read-only disk refuses them. The list is checked whole before any range is
  // trimmed; an empty range does nothing.
  DWORD trim(const std::vector<std::uint8_t>& in) {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm;
    if (in.size() < sizeof(dsm)) return ERROR_INVALID_PARAMETER;
    std::memcpy(&dsm, in.data(), sizeof(dsm));
    if (dsm.Action != DeviceDsmAction_Trim) return ERROR_NOT_SUPPORTED;
    const bool entire = (dsm.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) != 0;
    // Taken before the range list is looked at, so the whole-device form needs no ranges.
    if (entire && drive_) return nvme_trim_all(*st_, *drive_);
    std::vector<DEVICE_DATA_SET_RANGE> ranges;
    if (entire) {
      ranges.push_back({0, length()});
    } else {
      const std::size_t at = dsm.DataSetRangesOffset, bytes = dsm.DataSetRangesLength;
      // The test of at against the input size comes before the subtraction, which could otherwise
      // wrap. The offset must also lie behind the fixed struct. With 16-byte ranges, 32 bytes give
      // two ranges and 40 are refused.
      if (bytes == 0 || bytes % sizeof(DEVICE_DATA_SET_RANGE) != 0 || at < sizeof(dsm) || at > in.size() ||
          bytes > in.size() - at)
        return ERROR_INVALID_PARAMETER;
      ranges.resize(bytes / sizeof(DEVICE_DATA_SET_RANGE));
      std::memcpy(ranges.data(), in.data() + at, bytes);
    }
    for (const auto& r : ranges) {
      // The offset is signed; a negative one is refused before the cast turns it into a huge
      // unsigned value.
      if (r.StartingOffset < 0) return ERROR_INVALID_PARAMETER;
      if (DWORD rc = check_range(static_cast<std::uint64_t>(r.StartingOffset), r.LengthInBytes)) return rc;
    }
    if (DWORD rc = writable()) return rc;
    // If the backend fails on a range, the ranges before it stay trimmed and the caller gets that
    // error.
    for (const auto& r : ranges)
      if (r.LengthInBytes != 0)
        if (DWORD rc = backend_->trim(static_cast<std::uint64_t>(r.StartingOffset), r.LengthInBytes)) return rc;
    return ERROR_SUCCESS;
  }

  // A partition layout lives at both ends of a disk: the MBR, the GPT header and
  // its 16 KiB of entries at the start, the entries and header of the backup GPT
  // at the end. Deleting the layout zeroes those sectors, like any other write.
  DWORD delete_layout() {
    if (!backend_) return ERROR_SUCCESS;  // reads give zeros: there is no layout
    const std::uint64_t sector = block_length();
    // The 16 KiB of entries rounded up to sectors: 32 at 512 bytes, 4 at 4,096.
    const std::uint64_t entries = (16384 + sector - 1) / sector;
    const std::uint64_t sectors = length() / sector;
    // The start takes the MBR, the header and the entries, 34 sectors at 512 bytes; the end takes
    // 33, as it has no MBR. On a small disk the two must not overlap: with 40 sectors the head is
    // 34 and the tail the remaining 6.
    const std::uint64_t head = std::min(sectors, 2 + entries);
    const std::uint64_t tail = std::min(sectors - head, 1 + entries);
    // Serves both writes, since the tail is never longer than the head.
    std::vector<std::uint8_t> zeros(head * sector, 0);
    if (DWORD rc = write_at(0, zeros.data(), head * sector, false, nullptr)) return rc;
    if (tail == 0) return ERROR_SUCCESS;
    // Counted from the last whole sector. A failure here leaves the start already zeroed.
    return write_at((sectors - tail) * sector, zeros.data(), tail * sector, false, nullptr);
  }

  std::vector<std::uint8_t> device_reply() const {
    std::scoped_lock lock(st_->mu);
    if (drive_) return device_descriptor("NVMe", drive_->desc.model, drive_->desc.firmware, drive_->desc.serial, BusTypeNvme);
    // A raw reply is sent as it stands, so a test can offer a malformed descriptor. Without one,
    // the disk's name serves as its serial number.
    if (disk_->spec.raw_device_reply) return *disk_->spec.raw_device_reply;
    return device_descriptor(disk_->spec.vendor, disk_->spec.model, "1.0", disk_->spec.name, BusTypeSas);
  }

  std::vector<std::uint8_t> id_reply() const {
    std::scoped_lock lock(st_->mu);
    if (drive_) return id_descriptor(drive_->identifiers);
    if (disk_->spec.raw_id_reply) return *disk_->spec.raw_id_reply;
    return id_descriptor(disk_->spec.identifiers);
  }

  DWORD set_attributes(const std::vector<std::uint8_t>& in) {
    if (in.size() < sizeof(SET_DISK_ATTRIBUTES)) return ERROR_INVALID_PARAMETER;
    SET_DISK_ATTRIBUTES req;
    std::memcpy(&req, in.data(), sizeof(req));
    // Bits outside the mask are refused: mask 2 with attributes 3 leaves bit 1 uncovered.
    if (req.Version != sizeof(SET_DISK_ATTRIBUTES) || (req.Attributes & ~req.AttributesMask))
      return ERROR_INVALID_PARAMETER;
    std::scoped_lock lock(st_->mu);
    std::uint64_t& attrs = drive_ ? drive_->attrs : disk_->attrs;
    // Only the masked bits change. With attributes 1 (offline), mask 2 and request 2 give 3,
    // offline and read-only.
    attrs = (attrs & ~req.AttributesMask) | req.Attributes;
    // Each masked bit is journaled even when its value stays the same, so the journal shows
    // requests and not just changes.
    for (auto [bit, text] : {std::pair{DISK_ATTRIBUTE_OFFLINE, "offline"}, std::pair{DISK_ATTRIBUTE_READ_ONLY, "read-only"}})
      if (req.AttributesMask & bit)
        st_->note(name() + ": " + ((req.Attributes & bit) ? "set " : "clear ") + text);
    return ERROR_SUCCESS;
  }

  std::shared_ptr<StorageStack::State> st_;
  std::shared_ptr<NvmeDrive> drive_;
  std::shared_ptr<Disk> disk_;
  std::shared_ptr<DiskBackend> backend_;  // null: reads give zeros, writes are refused
};

// An NVMe controller's storage-port device: the NVMe pass-through only.
class ControllerDevice : public EmuDevice {
 public:
  ControllerDevice(std::shared_ptr<StorageStack::State> st, std::shared_ptr<NvmeDrive> drive)
      : st_(std::move(st)), drive_(std::move(drive)) {}

  // Works on the same NvmeDrive as the drive's DiskDevice, so a feature set through one path is
  // read back through the other.
  DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    if (returned) *returned = 0;
    std::vector<std::uint8_t> input(static_cast<const std::uint8_t*>(in),
                                    static_cast<const std::uint8_t*>(in) + (in ? in_size : 0));
    switch (code) {
      case IOCTL_STORAGE_QUERY_PROPERTY:
        if (input.size() < 8 || rd32(input.data()) != StorageDeviceProtocolSpecificProperty) return ERROR_NOT_SUPPORTED;
        return nvme_query(*st_, *drive_, input, out, out_size, returned);
      case IOCTL_STORAGE_SET_PROPERTY:
        return nvme_set(*st_, *drive_, input, out, out_size, returned);
      case IOCTL_EMU_GET_NUMA_NODE: {
        std::uint32_t node = static_cast<std::uint32_t>(drive_->desc.numa_node);
        return put(out, out_size, &node, 4, returned);
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  std::shared_ptr<StorageStack::State> st_;
  std::shared_ptr<NvmeDrive> drive_;
};

// A volume: its extents, lock and dismount; other requests reach the disk of its first extent.
class VolumeDevice : public EmuDevice {
 public:
  VolumeDevice(std::shared_ptr<StorageStack::State> st, std::shared_ptr<Volume> vol)
      : st_(std::move(st)), vol_(std::move(vol)) {}

  DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    if (returned) *returned = 0;
    // The volume's name without its trailing backslash, used as the journal's prefix.
    const std::string label = volume_device_name(*vol_);
    switch (code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        std::vector<DISK_EXTENT> extents;
        {
          std::scoped_lock lock(st_->mu);
          for (const auto& e : vol_->extents) {
            std::uint32_t number = 0;
            // An extent names its disk; the other disks are searched first, then the NVMe drives,
            // which go by their drive name here, without ".disk".
            if (auto d = st_->disks.find(e.disk); d != st_->disks.end())
              number = d->second->number;
            else if (auto n = st_->nvme.find(e.disk); n != st_->nvme.end())
              number = n->second->disk_number;
            DISK_EXTENT x{};
            x.DiskNumber = number;
            x.StartingOffset.QuadPart = static_cast<LONGLONG>(e.offset);
            x.ExtentLength.QuadPart = static_cast<LONGLONG>(e.length);
            extents.push_back(x);
          }
        }
        std::size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + extents.size() * sizeof(DISK_EXTENT);
        // All extents or nothing: a short buffer gets no partial list and returned stays 0. With
        // an 8-byte head and 24 bytes an extent, two extents need 56 bytes.
        if (out_size < need) return ERROR_MORE_DATA;
        std::vector<std::uint8_t> reply(need, 0);
        wr32(reply.data(), static_cast<std::uint32_t>(extents.size()));
        std::memcpy(reply.data() + offsetof(VOLUME_DISK_EXTENTS, Extents), extents.data(),
                    extents.size() * sizeof(DISK_EXTENT));
        return put(out, out_size, reply.data(), reply.size(), returned);
      }
      case FSCTL_LOCK_VOLUME: {
        std::scoped_lock lock(st_->mu);
        // The lock is a flag on the volume and not on a handle, so a second lock is denied whoever
        // asks, until an unlock clears it.
        if (vol_->locked) return ERROR_ACCESS_DENIED;
        vol_->locked = true;
        st_->note(label + ": lock");
        return ERROR_SUCCESS;
      }
      case FSCTL_UNLOCK_VOLUME: {
        std::scoped_lock lock(st_->mu);
        if (!vol_->locked) return ERROR_NOT_LOCKED_EMU;
        vol_->locked = false;
        st_->note(label + ": unlock");
        return ERROR_SUCCESS;
      }
      case FSCTL_DISMOUNT_VOLUME: {
        std::scoped_lock lock(st_->mu);
        // Neither asks for the lock nor releases it; a repeated dismount succeeds and is journaled
        // again.
        vol_->mounted = false;
        st_->note(label + ": dismount");
        return ERROR_SUCCESS;
      }
      default: {
        // Called without the state lock, because the disk's own handling of the request takes it.
        auto disk = first_disk();
        if (!disk) return ERROR_INVALID_FUNCTION;
        return disk->ioctl(code, in, in_size, out, out_size, returned);
      }
    }
  }

 private:
  static constexpr DWORD ERROR_NOT_LOCKED_EMU = 158;

  std::shared_ptr<EmuDevice> first_disk() const {
    std::string entry;
    {
      std::scoped_lock lock(st_->mu);
      if (vol_->extents.empty()) return nullptr;
      const std::string& disk = vol_->extents.front().disk;
      // Other disks are registered under their own name, NVMe disks under "<drive>.disk". The name
      // is copied so that the registry can be asked after the state lock is released.
      entry = st_->disks.count(disk) ? disk : disk + ".disk";
    }
    return win32::DeviceRegistry::instance().device(entry);
  }

  std::shared_ptr<StorageStack::State> st_;
  std::shared_ptr<Volume> vol_;
};


// The address packs the function in bits 0 to 7, the device in 8 to 15, the bus in 16 to 23 and
// the domain above. 0x1030001 gives "PCI Segment 1 bus 3, device 0, function 1"; domain 0 gives
// the short "PCI bus" form.
std::string location_text(std::uint64_t bdf) {
  unsigned domain = static_cast<unsigned>((bdf >> 24) & 0x1FFFF);
  std::string t = domain ? "PCI Segment " + std::to_string(domain) + " bus " : "PCI bus ";
  return t + std::to_string((bdf >> 16) & 0xFF) + ", device " + std::to_string((bdf >> 8) & 0xFF) + ", function " +
         std::to_string(bdf & 0xFF);
}

// Makes a text fit for an interface path: "Emulated Disk" becomes "emulated_disk". The cast to
// unsigned char is needed because std::tolower is undefined for negative values.
std::string lower_token(std::string s) {
  for (auto& c : s) c = (c == ' ') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ctrl_instance(const NvmeDrive& d) { return "PCI\\VEN_1B36&DEV_0010\\EMU" + std::to_string(d.index); }
// Used both as the port's own instance ID and as the controller's parent property. The two must
// stay equal for a caller to get from a controller to its port.
std::string port_instance(const NvmeDrive& d) { return "PCI\\VEN_8086&DEV_7075\\EMUPORT" + std::to_string(d.index); }

}  // namespace

std::u16string nvme_controller_path(const NvmeDrive& d) {
  return u16("\\\\?\\pci#ven_1b36&dev_0010#emu" + std::to_string(d.index) + "#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
}

std::u16string nvme_disk_path(const NvmeDrive& d) {
  return u16("\\\\?\\scsi#disk&ven_nvme&prod_" + lower_token(d.desc.model) + "#emu" + std::to_string(d.index) +
             "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
}

// An interface path in the spec is used as it stands. Otherwise the index keeps disks of the same
// vendor and model apart.
std::u16string disk_path(const Disk& d) {
  if (!d.spec.interface_path.empty()) return u16(d.spec.interface_path);
  return u16("\\\\?\\scsi#disk&ven_" + lower_token(d.spec.vendor) + "&prod_" + lower_token(d.spec.model) + "#emu" +
             std::to_string(d.index) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
}

// A volume name ends in a backslash, which Windows reads as the root folder of the volume; the
// device itself is opened without it.
std::string volume_device_name(const Volume& v) { return v.name.substr(0, v.name.size() - 1); }

DeviceEntry nvme_controller_entry(const std::shared_ptr<StorageStack::State>& st,
                                  const std::shared_ptr<NvmeDrive>& drive) {
  DeviceEntry e;
  e.name = drive->name + ".ctrl";
  e.device = std::make_shared<ControllerDevice>(st, drive);
  e.interfaces.push_back(DeviceInterface{STORAGE_PORT_INTERFACE, nvme_controller_path(*drive), true});
  e.instance_id = ctrl_instance(*drive);
  // The driver texts are fixed from drive->kavro at this call, so an entry made before a driver
  // move still describes the old driver.
  e.properties = {
      {PKEY_DRIVER_DESC, DevProperty::string(u16(drive->kavro ? KAVRO_DESC : INBOX_DESC))},
      {PKEY_DRIVER_INF_PATH, DevProperty::string(u16(drive->kavro ? KAVRO_INF : INBOX_INF))},
      {PKEY_LOCATION_INFO, DevProperty::string(u16(location_text(drive->desc.pci_addr)))},
      {PKEY_INSTANCE_ID, DevProperty::string(u16(e.instance_id))},
  };
  // A drive without a port address gets no parent property at all, not an empty one.
  if (drive->desc.port_addr != NO_PCI_ADDR)
    e.properties.push_back({PKEY_PARENT, DevProperty::string(u16(port_instance(*drive)))});
  return e;
}

// The node only carries properties and has no device behind it. It makes sense only for a drive
// whose port_addr is set, as the location text is decoded from it.
DeviceEntry nvme_port_entry(const std::shared_ptr<NvmeDrive>& drive) {
  DeviceEntry e;
  e.name = drive->name + ".port";
  e.instance_id = port_instance(*drive);
  e.interfaces.push_back(DeviceInterface{EMU_NODE_INTERFACE, u16("\\\\?\\emu-node#" + e.instance_id), true});
  e.properties = {{PKEY_LOCATION_INFO, DevProperty::string(u16(location_text(drive->desc.port_addr)))},
                  {PKEY_INSTANCE_ID, DevProperty::string(u16(e.instance_id))}};
  return e;
}

DeviceEntry nvme_disk_entry(const std::shared_ptr<StorageStack::State>& st, const std::shared_ptr<NvmeDrive>& drive) {
  DeviceEntry e;
  e.name = drive->name + ".disk";
  e.device = std::make_shared<DiskDevice>(st, drive);
  // The path uses the Windows disk number, which must be assigned before this call; the instance
  // ID and PDO name use the drive's index instead.
  e.paths = {u16("\\\\.\\PhysicalDrive" + std::to_string(drive->disk_number))};
  e.interfaces.push_back(DeviceInterface{DISK_INTERFACE, nvme_disk_path(*drive), true});
  e.instance_id = "SCSI\\DISK&VEN_NVME&PROD_" + upper(lower_token(drive->desc.model)) + "\\EMU" +
                  std::to_string(drive->index);
  e.properties = {{PKEY_FRIENDLY_NAME, DevProperty::string(u16("NVMe " + drive->desc.model))},
                  {PKEY_INSTANCE_ID, DevProperty::string(u16(e.instance_id))},
                  {PKEY_PDO_NAME, DevProperty::string(u16("\\Device\\EmuDisk" + std::to_string(drive->index)))}};
  return e;
}

DeviceEntry disk_entry(const std::shared_ptr<StorageStack::State>& st, const std::shared_ptr<Disk>& disk) {
  DeviceEntry e;
  e.name = disk->spec.name;
  e.device = std::make_shared<DiskDevice>(st, disk);
  e.paths = {u16("\\\\.\\PhysicalDrive" + std::to_string(disk->number))};
  // The extra paths come after the PhysicalDrive name and open the same device.
  for (const auto& extra : disk->spec.extra_paths) e.paths.push_back(u16(extra));
  e.interfaces.push_back(DeviceInterface{DISK_INTERFACE, disk_path(*disk), true});
  e.instance_id = "SCSI\\DISK&VEN_" + upper(lower_token(disk->spec.vendor)) + "\\EMU" + std::to_string(disk->index);
  std::string friendly =
      disk->spec.friendly_name.empty() ? disk->spec.vendor + " " + disk->spec.model : disk->spec.friendly_name;
  std::string pdo = disk->spec.pdo_name.empty() ? "\\Device\\EmuDisk" + std::to_string(disk->index)
                                                : disk->spec.pdo_name;
  e.properties = {{PKEY_FRIENDLY_NAME, DevProperty::string(u16(friendly))},
                  {PKEY_INSTANCE_ID, DevProperty::string(u16(e.instance_id))},
                  {PKEY_PDO_NAME, DevProperty::string(u16(pdo))}};
  return e;
}

DeviceEntry volume_entry(const std::shared_ptr<StorageStack::State>& st, const std::shared_ptr<Volume>& vol) {
  DeviceEntry e;
  e.name = "volume" + std::to_string(vol->index);
  // The device shares the Volume, so it sees later changes to the lock and mount state.
  e.device = std::make_shared<VolumeDevice>(st, vol);
  e.paths = {u16(volume_device_name(*vol))};
  return e;
}

// Rebuilds the identify data, SMART log and features from the description. Everything is cleared
// first, so a second call drops whatever was edited or set in between.
void build_identify(NvmeDrive& d) {
  auto& c = d.id_ctrl;
  c.fill(0);
  auto u16le = [](std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); };
  u16le(&c[0], 0x1B36);  // VID
  u16le(&c[2], 0x1AF4);  // SSVID
  // These identify fields are fixed-width text filled with spaces and have no terminating zero,
  // hence the padding to exact lengths.
  std::string sn = pad(d.desc.serial, 20), mn = pad(d.desc.model, 40), fr = pad(d.desc.firmware, 8);
  std::memcpy(&c[4], sn.data(), 20);
  std::memcpy(&c[24], mn.data(), 40);
  std::memcpy(&c[64], fr.data(), 8);
  wr32(&c[80], 0x00010400);   // VER 1.4
  u16le(&c[256], 1u << 3);    // OACS: namespace management
  wr32(&c[516], 1);           // NN
  u16le(&c[520], 0x000D);     // ONCS: compare, dataset management, write zeroes
  c[525] = 1;                 // VWC present
  // Cut to 255 bytes so that the 256-byte field keeps a terminating zero from the fill above.
  std::string nqn = d.desc.nqn.substr(0, 255);
  std::memcpy(&c[768], nqn.data(), nqn.size());

  auto& n = d.id_ns;
  n.fill(0);
  unsigned shift = 9;
  if (auto it = d.desc.props.find("lba_shift"); it != d.desc.props.end()) shift = static_cast<unsigned>(std::stoul(it->second));
  // Size in logical blocks: 1 GiB is 2,097,152 blocks at shift 9 and 262,144 at shift 12.
  // block_length reads the same property, so the capacity reply and the identify data agree.
  std::uint64_t nsze = d.desc.size >> shift;
  std::memcpy(&n[0], &nsze, 8);   // NSZE
  std::memcpy(&n[8], &nsze, 8);   // NCAP
  std::memcpy(&n[16], &nsze, 8);  // NUSE
  n[25] = 0;                      // NLBAF: one format
  n[26] = 0;                      // FLBAS: format 0
  n[33] = 1;                      // DLFEAT: deallocated blocks read as zeroes
  // Byte 2 of the first LBA format descriptor holds the block size as a power of two.
  n[128 + 2] = static_cast<std::uint8_t>(shift);

  auto& s = d.smart;
  s.fill(0);
  // 318 K is about 45 degrees Celsius. The field starts at the odd byte 1, which the memcpy in
  // u16le allows.
  u16le(&s[1], 318);  // composite temperature, kelvin
  s[3] = 100;         // available spare
  s[4] = 10;          // spare threshold
  // Feature 6 is the volatile write cache, on at the start to match the VWC byte above.
  d.features = {{6, 1}};
}

}  // namespace kavro::emu::storage
