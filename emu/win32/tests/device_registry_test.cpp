/*
 * Drives an in-memory disk through the file, ioctl and device setup calls and checks what reaches
 * it. The fixture registers the disk as "disk3" in the shared DeviceRegistry, and the tests open
 * it by path and send requests through the handle. Fault rules and gates set on the registry fail
 * or hold chosen requests. Results are then compared with the disk's memory, its flush count and
 * the registry's log. Since the registry is a single instance, the fixture resets it before and
 * after each test.
 */
#include "kavro/emu/win32/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kavro/emu/win32/win32.h"

using namespace kavro::emu::win32;

namespace {

// A tiny disk: 64 KiB of memory; ioctl 1 answers its size.
class RamDisk : public EmuDevice {
 public:
  std::vector<BYTE> mem = std::vector<BYTE>(65536, 0);
  DWORD ioctl(DWORD code, const void*, DWORD, void* out, DWORD out_size, DWORD* returned) override {
    // The answer is a 64-bit number, so an output buffer under 8 bytes is refused before anything
    // is copied. Methods of this class return 0 for success or an error code.
    if (code != 1 || out_size < 8) return ERROR_INVALID_PARAMETER;
    std::uint64_t n = mem.size();
    std::memcpy(out, &n, 8);
    *returned = 8;
    return 0;
  }
  DWORD read(std::uint64_t off, void* buf, DWORD size, DWORD* done) override {
    // A request may end exactly at the end of the disk: offset 65535 with size 1 passes, with size
    // 2 it fails and copies nothing.
    if (off + size > mem.size()) return ERROR_SECTOR_NOT_FOUND_T;
    std::memcpy(buf, mem.data() + off, size);
    *done = size;
    return 0;
  }
  DWORD write(std::uint64_t off, const void* buf, DWORD size, DWORD* done) override {
    if (off + size > mem.size()) return ERROR_SECTOR_NOT_FOUND_T;
    std::memcpy(mem.data() + off, buf, size);
    *done = size;
    return 0;
  }
  DWORD flush() override {
    ++flushes;
    return 0;
  }
  // Counts only flushes that reach the disk, so one failed earlier by a rule does not show here.
  int flushes = 0;
  static constexpr DWORD ERROR_SECTOR_NOT_FOUND_T = 27;
};

// The interface path in SetUp spells the same GUID as text, so the two have to change together.
constexpr GUID DISK_CLASS = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr DEVPROPKEY NAME_KEY = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};

class Registry : public ::testing::Test {
 protected:
  // The fixture keeps its own reference, so tests can look at the memory and the flush count
  // without going through a handle.
  std::shared_ptr<RamDisk> disk = std::make_shared<RamDisk>();
  void SetUp() override {
    DeviceRegistry::instance().reset();
    DeviceRegistry::instance().mark_booted();
    DeviceEntry e;
    e.name = "disk3";
    e.device = disk;
    e.paths = {u"\\\\.\\PhysicalDrive3"};
    e.interfaces = {{DISK_CLASS, u"\\\\?\\scsi#disk&ven_kavro#3#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true}};
    e.properties = {{NAME_KEY, DevProperty::string(u"\\Device\\00000042")}};
    ASSERT_EQ(DeviceRegistry::instance().add(e), 0);
  }
  void TearDown() override { DeviceRegistry::instance().reset(); }
  HANDLE open(DWORD flags = 0) {
    // Written in lower case while the path was registered as PhysicalDrive3, so each open also
    // relies on the lookup ignoring case.
    return CreateFileW(u"\\\\.\\physicaldrive3", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
};

}  // namespace

TEST_F(Registry, NamesAndPathsAreUnique) {
  DeviceEntry again;
  again.name = "disk3";
  EXPECT_EQ(DeviceRegistry::instance().add(again), -17);
  DeviceEntry same_path;
  same_path.name = "other";
  // Differs from the registered path only in case, which still counts as the same path.
  same_path.paths = {u"\\\\.\\PHYSICALDRIVE3"};
  EXPECT_EQ(DeviceRegistry::instance().add(same_path), -17);
  EXPECT_EQ(DeviceRegistry::instance().remove("nobody"), -2);
}

TEST_F(Registry, ReadsAndWritesReachTheDeviceAtTheirOffsets) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char text[] = "hello";
  DWORD n = 0;
  OVERLAPPED ov{};
  ov.Offset = 4096;
  ASSERT_TRUE(WriteFile(h, text, 5, &n, &ov));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(disk->mem.data() + 4096, "hello", 5), 0);
  // Without OVERLAPPED the handle's file pointer is used and advanced.
  LARGE_INTEGER pos;
  // "hello" starts at 4096, so 4097 is its "e". Reading two bytes gives "el" and moves the pointer
  // to 4099, where the next read gives "lo".
  pos.QuadPart = 4097;
  ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  // One byte more than is read, so the last stays 0 and ends the string.
  char back[3] = {};
  ASSERT_TRUE(ReadFile(h, back, 2, &n, nullptr));
  EXPECT_EQ(std::string(back), "el");
  ASSERT_TRUE(ReadFile(h, back, 2, &n, nullptr));
  EXPECT_EQ(std::string(back), "lo");
  auto ops = DeviceRegistry::instance().log("disk3");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, "write");
  EXPECT_EQ(ops[0].offset, 4096u);
  // The log holds the write at 4096 and the reads at 4097 and 4099, so the last offset shows that
  // the pointer advanced.
  EXPECT_EQ(ops[2].offset, 4099u);
  CloseHandle(h);
}

// Write-through is the default write then a flush; FlushFileBuffers is a
// request like the others: logged, and failed by a rule for its kind.
TEST_F(Registry, WriteThroughAndFlushReachTheDeviceAndItsLog) {
  HANDLE through = open(FILE_FLAG_WRITE_THROUGH);
  HANDLE plain = open();
  ASSERT_NE(through, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(through, "ab", 2, &n, nullptr));
  EXPECT_EQ(disk->flushes, 1);
  ASSERT_TRUE(WriteFile(plain, "cd", 2, &n, nullptr));
  // Still 1: a write through the plain handle brings no flush with it.
  EXPECT_EQ(disk->flushes, 1);
  ASSERT_TRUE(FlushFileBuffers(plain));
  EXPECT_EQ(disk->flushes, 2);
  DeviceRegistry::instance().add_rule("disk3", FaultRule{.kind = "flush", .error = ERROR_IO_DEVICE});
  EXPECT_FALSE(FlushFileBuffers(plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  // Unchanged, because the rule failed the request before it reached the disk.
  EXPECT_EQ(disk->flushes, 2);
  auto ops = DeviceRegistry::instance().log("disk3");
  // Two writes, the good flush and the failed one. The flush that belongs to the write-through
  // write has no entry of its own.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, "write");
  EXPECT_TRUE(ops[0].write_through);
  EXPECT_FALSE(ops[1].write_through);
  EXPECT_EQ(ops[2].kind, "flush");
  EXPECT_EQ(ops[3].result, static_cast<DWORD>(ERROR_IO_DEVICE));
  CloseHandle(through);
  CloseHandle(plain);
}

TEST_F(Registry, FailTheNthMatchingRequestOnly) {
  HANDLE h = open();
  // Counts requests with ioctl code 1 and fails the third of them.
  DeviceRegistry::instance().fail_nth("disk3", 1, 3, ERROR_IO_DEVICE);
  std::uint64_t size = 0;
  DWORD n = 0;
  std::vector<BOOL> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(DeviceIoControl(h, 1, nullptr, 0, &size, 8, &n, nullptr));
    if (!results.back()) {
      // Read before the next request, which could change the last error.
      EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    }
    // Requests of another code are not counted by the rule.
    char b;
    ReadFile(h, &b, 1, &n, nullptr);
  }
  // The rule fires once, so the fourth ioctl succeeds again.
  EXPECT_EQ(results, (std::vector<BOOL>{TRUE, TRUE, FALSE, TRUE}));
  EXPECT_EQ(size, 65536u);
  auto ops = DeviceRegistry::instance().log("disk3");
  ASSERT_EQ(ops.size(), 8u);
  // Each round logs an ioctl and then a read, so the ioctls sit at 0, 2, 4 and 6 and the third is
  // entry 4.
  EXPECT_EQ(ops[4].result, ERROR_IO_DEVICE);
  CloseHandle(h);
}

TEST_F(Registry, PendOnAHandleWithoutOverlappedBlocksUntilReleased) {
  HANDLE h = open();
  // Set before the thread starts; otherwise its request could get through without being held.
  auto gate = DeviceRegistry::instance().pend_next("disk3", 1);
  std::uint64_t size = 0;
  BOOL ok = FALSE;
  std::thread t([&] {
    DWORD n = 0;
    ok = DeviceIoControl(h, 1, nullptr, 0, &size, 8, &n, nullptr);
  });
  // Waits until the request is really held, so the size of 0 below means it is blocked and not
  // merely late.
  ASSERT_TRUE(gate->wait_held(1));
  EXPECT_EQ(size, 0u);
  gate->release_all();
  // The thread writes both the result and the size, so they are read only after the join.
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(size, 65536u);
  CloseHandle(h);
}

// A disk under sustained I/O keeps a log of its latest requests only.
TEST_F(Registry, TheLogKeepsTheLatestRequestsOnly) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::size_t writes = 3 * DeviceRegistry::LOG_LIMIT + 5;
  DWORD n = 0;
  for (std::size_t i = 0; i < writes; ++i) {
    OVERLAPPED ov{};
    // Offsets cycle through 0 to 15, which lets the offset of a logged write tell which write it
    // was.
    ov.Offset = static_cast<DWORD>(i % 16);
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, &ov));
  }
  ASSERT_TRUE(FlushFileBuffers(h));
  auto ops = DeviceRegistry::instance().log("disk3");
  ASSERT_EQ(ops.size(), DeviceRegistry::LOG_LIMIT);
  // Oldest first: the write LOG_LIMIT - 1 requests before the flush, ..., the flush.
  EXPECT_EQ(ops.front().kind, "write");
  // The flush takes one place, so LOG_LIMIT - 1 writes remain. With a limit of 100 there would be
  // 305 writes, the oldest one kept would be number 206 counted from 0, and its offset 206 % 16 =
  // 14.
  EXPECT_EQ(ops.front().offset, (writes - (DeviceRegistry::LOG_LIMIT - 1)) % 16);
  EXPECT_EQ(ops.back().kind, "flush");
  CloseHandle(h);
}

// A held request's result lands on its own entry, even after older entries
// left the log, and on none once the log was cleared under it.
TEST_F(Registry, AHeldRequestsResultFindsItsEntry) {
  HANDLE h = open();
  auto gate = DeviceRegistry::instance().pend_next("disk3", 1);
  std::uint64_t size = 0;
  std::thread t([&] {
    DWORD n = 0;
    DeviceIoControl(h, 1, nullptr, 0, &size, 8, &n, nullptr);
  });
  ASSERT_TRUE(gate->wait_held(1));
  DWORD n = 0;
  // Half the limit pushes nothing out, so the held ioctl stays in the log as its oldest entry.
  for (std::size_t i = 0; i < DeviceRegistry::LOG_LIMIT / 2; ++i) {
    OVERLAPPED ov{};
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, &ov));
  }
  gate->release_all();
  t.join();
  auto ops = DeviceRegistry::instance().log("disk3");
  ASSERT_EQ(ops.size(), DeviceRegistry::LOG_LIMIT / 2 + 1);
  EXPECT_EQ(ops[0].kind, "ioctl");
  EXPECT_EQ(ops[0].result, 0u);  // no longer ERROR_IO_PENDING

  DeviceRegistry::instance().clear_log("disk3");
  // This time the held request is to end with an error, which would be noticed if it landed on
  // another request's entry.
  gate = DeviceRegistry::instance().pend_next("disk3", 1, ERROR_IO_DEVICE);
  std::thread t2([&] {
    DWORD m = 0;
    DeviceIoControl(h, 1, nullptr, 0, &size, 8, &m, nullptr);
  });
  ASSERT_TRUE(gate->wait_held(1));
  // Removes the held request's entry while it is still pending; the write below then takes the
  // first place in the log.
  DeviceRegistry::instance().clear_log("disk3");
  OVERLAPPED ov{};
  ASSERT_TRUE(WriteFile(h, "y", 1, &n, &ov));
  gate->release_all();
  t2.join();
  ops = DeviceRegistry::instance().log("disk3");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "write");
  // Still the write's own success, not the ERROR_IO_DEVICE of the request released after it.
  EXPECT_EQ(ops[0].result, 0u);
  CloseHandle(h);
}

TEST_F(Registry, RemovedDeviceFailsOpenHandles) {
  HANDLE h = open();
  ASSERT_EQ(DeviceRegistry::instance().remove("disk3"), 0);
  std::uint64_t size = 0;
  DWORD n = 0;
  // The handle outlives the device: it can still be closed, but its requests fail.
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, &size, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(h);
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
}

TEST_F(Registry, SetupApiListsInterfacesAndProperties) {
  HDEVINFO set = SetupDiGetClassDevsW(&DISK_CLASS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  // The fixture registers one device, so index 1 is already past the end.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &DISK_CLASS, 0, &iface));
  EXPECT_EQ(iface.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  DWORD need = 0;
  SP_DEVINFO_DATA of{};
  of.cbSize = sizeof(of);
  // Asking without a buffer fails with the size and still names the device.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, &of));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::u16string path = u"\\\\?\\scsi#disk&ven_kavro#3#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // Four bytes for cbSize, then the path in 2-byte units with its terminator: 64 characters give 4
  // + 65 * 2 = 134.
  EXPECT_EQ(need, 4 + (path.size() + 1) * 2);
  std::vector<BYTE> buf(need);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  // The size of the declared structure, not of the buffer, which is passed separately as need.
  detail->cbSize = sizeof(*detail);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr));
  EXPECT_EQ(std::u16string(detail->DevicePath), path);

  DEVPROPTYPE type = 0;
  WCHAR name[64] = {};
  // Uses the device that the failed size query stored in `of`, so that call has to come first.
  ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &of, &NAME_KEY, &type, reinterpret_cast<BYTE*>(name), sizeof(name),
                                        nullptr, 0));
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  EXPECT_EQ(std::u16string(name), u"\\Device\\00000042");
  SetupDiDestroyDeviceInfoList(set);

  // Opening an interface by path into an empty set.
  HDEVINFO one = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA by_path{};
  by_path.cbSize = sizeof(by_path);
  EXPECT_TRUE(SetupDiOpenDeviceInterfaceW(one, path.c_str(), 0, &by_path));
  // A path that no device registered is refused, even though the set itself is valid.
  EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(one, u"\\\\?\\nothing", 0, &by_path));
  SetupDiDestroyDeviceInfoList(one);
}
