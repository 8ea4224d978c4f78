// A drive pulled and put back as programs on the emulated host learn of it:
// a drive on the inbox driver takes its Windows disk along (a disk-interface
// removal and arrival), a drive the kernel driver holds raises the driver's
// drive event (kind 1 removed, 0 arrived, then the NQN) on the handles that
// registered for it. Both reach a window the way Windows sends them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/win32.h"
#include "kavro/emu/win32/win32_devnotify.h"
#include "kavro/emu/win32/win32_window.h"

using namespace kavro::emu;
using namespace kavro::emu::storage;

namespace {

// Drives are pulled and put back through the driver's hot_remove and hot_add, while a window
// procedure turns each WM_DEVICECHANGE into a Seen record in g_seen for the tests to compare. The
// fixture registers one window twice, for the disk interface class and for the driver's control
// handle, so a single list holds both kinds of notice in order of arrival. The tests read that
// list straight after the hot call and run no message loop, so a notice must have been delivered
// by the time the call returns.
constexpr GUID DISK_INTERFACES = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID DRIVE_EVENTS = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// One broadcast as the window got it.
struct Seen {
  WPARAM event = 0;
  DWORD device_type = 0;
  std::string path;         // disk interfaces
  GUID event_guid{};        // custom events
  HANDLE handle = nullptr;  // custom events
  std::uint32_t kind = 0;   // custom events
  std::string nqn;          // custom events
};
std::vector<Seen> g_seen;

// Copies what it needs out of the broadcast, so a record outlives the buffer behind lparam.
// Anything that is not a disk interface is read as a handle broadcast, which fits the two
// registrations the fixture makes; a third device type would need its own branch.
LRESULT CALLBACK record_device_change(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_DEVICECHANGE) return DefWindowProcW(window, message, wparam, lparam);
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
  Seen s;
  s.event = wparam;
  s.device_type = header->dbch_devicetype;
  if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    const auto* rec = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
    // dbcc_size counts bytes up to the end of the name, so taking off the name's offset and
    // halving gives UTF-16 units. A 10-character name with its terminator leaves 22 bytes, which
    // is 11 units, and the loop copies 10.
    const std::size_t units = (rec->dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / 2;
    // The cast keeps the low byte of each unit, which is enough for ASCII paths only.
    for (std::size_t i = 0; i < units && rec->dbcc_name[i]; ++i) s.path.push_back(static_cast<char>(rec->dbcc_name[i]));
  } else {
    const auto* rec = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lparam);
    // The bytes from dbch_data to the end of the record: 4 of kind, then the NQN. With a 20-byte
    // NQN field this is 24, and the text is looked for in the last 20.
    const std::size_t data = rec->dbch_size - offsetof(DEV_BROADCAST_HANDLE, dbch_data);
    s.event_guid = rec->dbch_eventguid;
    s.handle = rec->dbch_handle;
    std::memcpy(&s.kind, rec->dbch_data, 4);
    // strnlen stops at the end of the payload, so an NQN that fills its field without a terminator
    // is still read within bounds.
    s.nqn.assign(reinterpret_cast<const char*>(rec->dbch_data) + 4, strnlen(reinterpret_cast<const char*>(rec->dbch_data) + 4, data - 4));
  }
  g_seen.push_back(s);
  return 0;
}

// host comes first because the driver part and the current storage stack are looked up from it as
// the later members are built. Members are destroyed in reverse, so both pointers are let go
// before the host.
struct DriveHotPlug : ::testing::Test {
  TempHost host{{.nvme_count = 2, .nvme_size = 256ull << 20}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::shared_ptr<StorageStack> stack = StorageStack::current();
  HWND window = nullptr;
  HANDLE driver_handle = INVALID_HANDLE_VALUE;
  std::vector<HDEVNOTIFY> notifications;

  // The order matters: the class must exist before the window, and the window and the driver
  // handle before the registrations that name them. A failed ASSERT leaves here early, but
  // TearDown still runs, which is why it checks each handle first.
  void SetUp() override {
    g_seen.clear();
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = record_device_change;
    cls.lpszClassName = u"DriveHotPlugTest";
    RegisterClassExW(&cls);
    window = CreateWindowExW(0, u"DriveHotPlugTest", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(window);
    DEV_BROADCAST_DEVICEINTERFACE_W disks{};
    disks.dbcc_size = sizeof(disks);
    disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    disks.dbcc_classguid = DISK_INTERFACES;
    notifications.push_back(RegisterDeviceNotificationW(window, &disks, DEVICE_NOTIFY_WINDOW_HANDLE));
    driver_handle = CreateFileW(EmuDriver::CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(driver_handle, INVALID_HANDLE_VALUE);
    DEV_BROADCAST_HANDLE events{};
    events.dbch_size = sizeof(events);
    events.dbch_devicetype = DBT_DEVTYP_HANDLE;
    events.dbch_handle = driver_handle;
    events.dbch_eventguid = DRIVE_EVENTS;
    notifications.push_back(RegisterDeviceNotificationW(window, &events, DEVICE_NOTIFY_WINDOW_HANDLE));
    // Both results are checked here, so a null may already be in the list: entry 0 is the disk
    // interface class, entry 1 the driver's events.
    ASSERT_TRUE(notifications[0] && notifications[1]);
  }
  // Registrations go before the handle and the window they refer to. The null check skips a
  // registration that failed as well as one a test has already dropped.
  void TearDown() override {
    for (auto n : notifications)
      if (n) UnregisterDeviceNotification(n);
    if (driver_handle != INVALID_HANDLE_VALUE) CloseHandle(driver_handle);
    if (window) DestroyWindow(window);
    UnregisterClassW(u"DriveHotPlugTest", nullptr);
    g_seen.clear();
  }
  // Names keep the order the stack lists them in, and the tests compare that order too.
  std::vector<std::string> shown() const {
    std::vector<std::string> names;
    for (const auto& d : stack->shown_disks()) names.push_back(d.name);
    return names;
  }
  std::string nqn(int i) const { return host.machine()->description().devices[static_cast<std::size_t>(i)].nqn; }
};

}  // namespace

TEST_F(DriveHotPlug, AnInboxDrivesDiskGoesAndComesBackWithTheDrive) {
  // Taken while the drive is still in, to be compared with the path in both the removal and the
  // arrival.
  const std::string path = stack->nvme_disk_path("nvme1");
  ASSERT_EQ(drv->hot_remove("nvme1"), 0);
  // Exactly one notice: the driver handle is registered too, but a drive on the inbox driver
  // raises no drive event.
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].event, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(g_seen[0].device_type, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(g_seen[0].path, path);
  EXPECT_EQ(shown(), (std::vector<std::string>{"nvme0", "sysdisk"}));
  std::u16string wide(path.begin(), path.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Moving a pulled drive between drivers shows no disk of it either.
  ASSERT_EQ(stack->set_nvme_driver("nvme1", true), 0);
  // Back on the inbox driver before the drive returns, so the arrival below is that of a Windows
  // disk.
  ASSERT_EQ(stack->set_nvme_driver("nvme1", false), 0);
  EXPECT_EQ(shown(), (std::vector<std::string>{"nvme0", "sysdisk"}));

  ASSERT_EQ(drv->hot_add("nvme1"), 0);
  // The second record is the arrival, so the two driver changes above must have added none of
  // their own.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(g_seen[1].path, path);
  EXPECT_EQ(shown(), (std::vector<std::string>{"nvme0", "nvme1", "sysdisk"}));
}

TEST_F(DriveHotPlug, AHeldDriveRaisesTheDriversDriveEventOnTheRegisteredHandle) {
  ASSERT_EQ(stack->set_nvme_driver("nvme0", true), 0);
  ASSERT_EQ(drv->hot_remove("nvme0"), 0);
  // The count also covers the handover to the driver, which is expected to send no disk removal to
  // the window.
  ASSERT_EQ(g_seen.size(), 1u);  // no disk of it was shown, so no disk goes
  EXPECT_EQ(g_seen[0].event, DBT_CUSTOMEVENT);
  EXPECT_EQ(g_seen[0].device_type, DBT_DEVTYP_HANDLE);
  EXPECT_TRUE(IsEqualGUID(g_seen[0].event_guid, DRIVE_EVENTS));
  EXPECT_EQ(g_seen[0].handle, driver_handle);
  EXPECT_EQ(g_seen[0].kind, 1u);
  EXPECT_EQ(g_seen[0].nqn, nqn(0));

  ASSERT_EQ(drv->hot_add("nvme0"), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].event, DBT_CUSTOMEVENT);
  EXPECT_EQ(g_seen[1].kind, 0u);
  EXPECT_EQ(g_seen[1].nqn, nqn(0));
  // The driver's hold outlasts the pull: the returned drive is held again without another
  // set_nvme_driver call.
  EXPECT_TRUE(drv->controller(nqn(0))->held);
}

TEST_F(DriveHotPlug, NothingIsToldAfterTheRegistrationsGo) {
  // Taken by reference so the null lands in the list itself; otherwise TearDown would unregister
  // the same notification a second time.
  for (auto& n : notifications) {
    UnregisterDeviceNotification(n);
    n = nullptr;
  }
  ASSERT_EQ(drv->hot_remove("nvme1"), 0);
  // nvme1 left as an inbox drive and nvme0 leaves as a held one, so both kinds of notice are shown
  // to be silent.
  ASSERT_EQ(stack->set_nvme_driver("nvme0", true), 0);
  ASSERT_EQ(drv->hot_remove("nvme0"), 0);
  EXPECT_TRUE(g_seen.empty());
}
