/*
 * Checks how the control device is found and opened, how one request is sent and waited for, and
 * when the handle is closed. The tests register their own devices, open one through
 * open_kavro_interface and send requests with win_ioctl. A device that alters its input and adds a
 * tag shows which device answered and whose data came back. Gates from the registry hold requests,
 * which lets a test choose the order in which they complete.
 */
#include "kavro/os/kavro_handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/device.h"
#include "log_capture.h"

using kavro::emu::win32::DeviceEntry;
using kavro::emu::win32::DeviceInterface;
using kavro::emu::win32::DeviceRegistry;
using kavro::emu::win32::EmuDevice;
using namespace kavro::os;
using namespace kavro::driver;

namespace {

constexpr DWORD IOCTL_PCI_NVME_QUERY_CODE = 0x42410;  // 271376

// Answers every request with its input, each byte plus one, and the device's tag.
class EchoDevice : public EmuDevice {
 public:
  explicit EchoDevice(BYTE tag) : tag_(tag) {}
  DWORD ioctl(DWORD, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    DWORD n = std::min(in_size, out_size);
    for (DWORD i = 0; i < n; ++i) static_cast<BYTE*>(out)[i] = static_cast<const BYTE*>(in)[i] + 1;
    // The tag is added only when there is room after the echoed bytes. Input 1, 2, 3 with 4 bytes
    // of output gives 2, 3, 4 and the tag, 4 bytes in total; with no input the tag is the first
    // byte.
    if (out_size > n) static_cast<BYTE*>(out)[n] = tag_;
    *returned = out_size > n ? n + 1 : n;
    return 0;
  }

 private:
  BYTE tag_;
};

// Only the instance part varies, so it alone decides how these paths sort.
std::u16string ctl_path(const char16_t* instance) {
  return std::u16string(u"\\\\?\\root#kavro#") + instance + u"#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
}

// A null device gives a path that is listed but cannot be opened. The assertion inside ends only
// this helper and not the calling test.
void add_ctl(const std::string& name, const char16_t* instance, std::shared_ptr<EmuDevice> dev,
             bool active = true) {
  DeviceEntry e;
  e.name = name;
  e.device = std::move(dev);
  e.interfaces.push_back(DeviceInterface{GUID_DEVINTERFACE_KAVRO, ctl_path(instance), active});
  ASSERT_EQ(DeviceRegistry::instance().add(std::move(e)), 0);
}

class KavroHandleTest : public ::testing::Test {
 protected:
  kavro::emu::TempHost host{{.nvme_count = 0}};
  LogCapture log;
  // These tests bring their own control devices: none of the machine's stays.
  void SetUp() override {
    // Runs after the machine is built. A control device left over from it could be opened in place
    // of the test's own.
    for (const auto& name : DeviceRegistry::instance().names()) DeviceRegistry::instance().remove(name);
  }
};

}  // namespace

TEST_F(KavroHandleTest, NoControlDeviceGivesEmptyPointerAndLogs) {
  EXPECT_EQ(open_kavro_interface(), nullptr);
  EXPECT_TRUE(log.has("error Failed to CreateFile: "));
}

TEST_F(KavroHandleTest, ThePathThatSortsFirstIsOpened) {
  // Registered in reverse order, so that taking the first one registered would give the wrong
  // device.
  add_ctl("b", u"0001", std::make_shared<EchoDevice>(0xB));
  add_ctl("a", u"0000", std::make_shared<EchoDevice>(0xA));
  auto h = open_kavro_interface();
  ASSERT_TRUE(is_valid_handle(h));
  BYTE out[1] = {};
  std::int32_t err = -1;
  // Sent without input, so the single output byte is the tag of the device that was opened.
  ASSERT_TRUE(win_ioctl(h->native_handle(), 1, nullptr, 0, out, 1, nullptr, &err));
  EXPECT_EQ(out[0], 0xA);
  EXPECT_TRUE(log.has("debug found path: \\\\?\\root#kavro#0000#{952826e2"));
}

TEST_F(KavroHandleTest, AnUnopenablePathFallsThroughToTheNext) {
  add_ctl("first", u"0000", nullptr);  // listed, but nothing behind it opens
  add_ctl("second", u"0001", std::make_shared<EchoDevice>(0x2));
  auto h = open_kavro_interface();
  ASSERT_TRUE(is_valid_handle(h));
  BYTE out[1] = {};
  std::int32_t err = 0;
  ASSERT_TRUE(win_ioctl(h->native_handle(), 1, nullptr, 0, out, 1, nullptr, &err));
  EXPECT_EQ(out[0], 0x2);
}

TEST_F(KavroHandleTest, InactiveInterfaceIsSkipped) {
  add_ctl("only", u"0000", std::make_shared<EchoDevice>(1), /*active=*/false);
  EXPECT_EQ(open_kavro_interface(), nullptr);
  EXPECT_TRUE(log.has("debug Skip inactive interface"));
}

TEST_F(KavroHandleTest, ImmediateCompletionSucceedsSilently) {
  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(9));
  auto h = open_kavro_interface();
  ASSERT_TRUE(h);
  // Taken after the opening, which writes log lines itself.
  std::string before = log.text();
  BYTE in[3] = {1, 2, 3};
  BYTE out[4] = {};
  std::uint32_t returned = 0;
  std::int32_t err = -1;
  ASSERT_NE(win_ioctl(h->native_handle(), 0x42400, in, 3, out, 4, &returned, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[2], 4);
  EXPECT_EQ(out[3], 9);
  EXPECT_EQ(log.text(), before);
  auto ops = DeviceRegistry::instance().log("ctl");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].code, 0x42400u);
  EXPECT_EQ(ops[0].in, std::vector<BYTE>({1, 2, 3}));
}

TEST_F(KavroHandleTest, ImmediateFailureReportsAndLogsTheError) {
  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(0));
  auto h = open_kavro_interface();
  ASSERT_TRUE(h);
  DeviceRegistry::instance().fail_next("ctl", IOCTL_PCI_NVME_QUERY_CODE, ERROR_IO_DEVICE);
  BYTE buf[384] = {};
  std::int32_t err = 0;
  // One buffer serves as input and output. The log shows the request code in decimal, and 1117 is
  // ERROR_IO_DEVICE.
  EXPECT_EQ(win_ioctl(h->native_handle(), IOCTL_PCI_NVME_QUERY_CODE, buf, 384, buf, 384, nullptr, &err), 0);
  EXPECT_EQ(err, 1117);
  EXPECT_TRUE(log.has("error [271376]DeviceIoControl failed, error1117"));
}

TEST_F(KavroHandleTest, PendingRequestReturnsTheResultOfTheWait) {
  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(7));
  auto h = open_kavro_interface();
  ASSERT_TRUE(h);
  // The two rules differ by request code, so each gate catches its own request whichever thread
  // runs first.
  auto ok_gate = DeviceRegistry::instance().pend_next("ctl", 0x100);
  auto bad_gate = DeviceRegistry::instance().pend_next("ctl", 0x200, ERROR_GEN_FAILURE);

  BYTE in = 41, out[2] = {};
  std::int32_t err_ok = -1, err_bad = -1;
  int res_ok = -1, res_bad = -1;
  std::thread a([&] { res_ok = win_ioctl(h->native_handle(), 0x100, &in, 1, out, 2, nullptr, &err_ok); });
  std::thread b([&] { res_bad = win_ioctl(h->native_handle(), 0x200, &in, 1, nullptr, 0, nullptr, &err_bad); });
  ASSERT_TRUE(ok_gate->wait_held(1));
  ASSERT_TRUE(bad_gate->wait_held(1));
  // The failing request is completed first while the other still waits, so an error delivered to
  // the wrong caller would show in err_ok.
  bad_gate->release_all();
  b.join();
  ok_gate->release_all();
  a.join();
  EXPECT_NE(res_ok, 0);
  EXPECT_EQ(err_ok, 0);
  // The input 41 comes back as 42, followed by the device's tag.
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(out[1], 7);
  EXPECT_EQ(res_bad, 0);
  EXPECT_EQ(err_bad, static_cast<std::int32_t>(ERROR_GEN_FAILURE));
}

TEST_F(KavroHandleTest, ConcurrentRequestsOnOneHandleEachGetTheirOwnCompletion) {
  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(0));
  auto h = open_kavro_interface();
  ASSERT_TRUE(h);
  constexpr int N = 8;
  kavro::emu::win32::FaultRule hold_all;
  hold_all.action = kavro::emu::win32::FaultRule::Action::PEND;
  // The rule names no request code, and a count of -1 keeps it in force, so it holds the eight
  // requests and not just the first.
  hold_all.count = -1;
  hold_all.error = 0;
  auto gate = DeviceRegistry::instance().add_rule("ctl", hold_all);

  BYTE in[N], out[N] = {};
  std::int32_t err[N];
  int res[N];
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    in[i] = static_cast<BYTE>(10 * i);
    // The index is copied because the loop changes it; the arrays are shared by reference and
    // outlive the threads, which are joined below. Inputs 0, 10 and so on to 70 must return as 1,
    // 11 and so on to 71, so a swapped completion is visible.
    threads.emplace_back([&, i] { res[i] = win_ioctl(h->native_handle(), 0x42404, &in[i], 1, &out[i], 1, nullptr, &err[i]); });
  }
  ASSERT_TRUE(gate->wait_held(N));
  // Complete them one at a time: each caller must still be waiting for its own.
  for (int i = 0; i < N; ++i) gate->release_one();
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_NE(res[i], 0) << i;
    EXPECT_EQ(err[i], 0) << i;
    EXPECT_EQ(out[i], 10 * i + 1) << i;
  }
}

TEST_F(KavroHandleTest, MissingEventFailsTheRequestWithoutSendingIt) {
  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(0));
  auto h = open_kavro_interface();
  ASSERT_TRUE(h);
  // Set only after the device is open. The request then fails with its own code, -12, which is
  // negative and so cannot be mistaken for a Windows error number.
  kavro::emu::win32::ApiFaults::instance().fail("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  BYTE out[4] = {};
  std::int32_t err = 0;
  EXPECT_EQ(win_ioctl(h->native_handle(), 0x42400, nullptr, 0, out, 4, nullptr, &err), 0);
  EXPECT_EQ(err, WIN_IOCTL_NO_EVENT);
  EXPECT_EQ(err, -12);
  EXPECT_TRUE(DeviceRegistry::instance().log("ctl").empty());
}

TEST_F(KavroHandleTest, ValidityAndClosing) {
  EXPECT_FALSE(is_valid_handle(nullptr));
  EXPECT_FALSE(is_valid_handle(std::make_shared<KavroWinHandle>(nullptr)));
  EXPECT_FALSE(is_valid_handle(std::make_shared<KavroWinHandle>(INVALID_HANDLE_VALUE)));

  add_ctl("ctl", u"0000", std::make_shared<EchoDevice>(0));
  auto h = open_kavro_interface();
  ASSERT_TRUE(is_valid_handle(h));
  HANDLE raw = h->native_handle();
  // Both variables share one handle object, so resetting the first leaves the raw handle open.
  auto copy = h;
  h.reset();
  std::int32_t err = 0;
  BYTE out = 0;
  EXPECT_NE(win_ioctl(raw, 1, nullptr, 0, &out, 1, nullptr, &err), 0);  // a copy still holds it
  copy.reset();
  // After the last copy is gone the raw value is no longer valid, so whoever keeps it must also
  // keep a copy.
  EXPECT_FALSE(CloseHandle(raw));  // the last copy closed it already
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The variable is passed by reference and is overwritten after closing, which guards against a
  // second close. A null handle is left as it is.
  close_handle(ev);
  EXPECT_EQ(ev, INVALID_HANDLE_VALUE);
  HANDLE none = nullptr;
  close_handle(none);
  EXPECT_EQ(none, nullptr);
}
