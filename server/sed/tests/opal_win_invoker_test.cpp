// The Windows transport over the emulated platform: the records each path puts
// on the wire, the not-opened answer, and a whole unlock through the kernel
// driver's security requests.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/emu/opal_drive.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/sed_drives.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32_pass_through.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/opal_win_invoker.h"
#include "kavro/sed/sed.h"
#include "emu_invoker.h"
#include "log_capture.h"

namespace kavro {
namespace {

using emu::EmuOpalDrive;
using emu::OpalDriveConfig;
using emu::win32::DeviceEntry;
using emu::win32::DeviceInterface;
using emu::win32::DeviceOp;
using emu::win32::DeviceRegistry;
using emu::win32::EmuDevice;

// A disk that accepts pass-through requests and keeps nothing.
class PassThroughDisk : public EmuDevice {
 public:
  // Reports success with no bytes returned. The ATA and SCSI tests therefore judge the request
  // kept in the device registry's log, not an answer from the disk.
  DWORD ioctl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) override {
    *returned = 0;
    return 0;
  }
};

using testing::no_pause;

// Writes the high half of each byte first, so 0x5E becomes "5e". The fixture uses it to hand the
// drive's pin to the host description as text.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The emulated machine: drive 0 is a locked self-encrypting drive provisioned
// with "drive key", drive 1 a plain one. Both are taken into the driver.
class OpalWinInvokerTest : public ::testing::Test {
 protected:
  // Order matters here: the controllers are taken first because that yields the instance numbers
  // the tests address, and the log is cleared last so that requests made during setup do not enter
  // the counts.
  void SetUp() override {
    driver_ = host_.machine()->part<emu::EmuDriver>("driver");
    ASSERT_NE(driver_, nullptr);
    const auto& devices = host_.machine()->description().devices;
    // Direct access to the emulated drive, so a test can read its lock state and number of tries
    // without going through the transport under test.
    sed_ = emu::EmuSedDrives::of(*host_.machine())->find(devices[0].name);
    ASSERT_NE(sed_, nullptr);
    instance_ = driver_->take_controller(devices[0].nqn);
    plain_ = driver_->take_controller(devices[1].nqn);
    ASSERT_GE(instance_, 0);
    ASSERT_GE(plain_, 0);
    // The pass-through tests need a disk that can be opened by path; it is registered separately
    // from the two NVMe drives of the host.
    DeviceEntry d;
    d.name = "disk9";
    d.device = std::make_shared<PassThroughDisk>();
    d.paths.push_back(u"\\\\.\\PhysicalDrive9");
    ASSERT_EQ(DeviceRegistry::instance().add(std::move(d)), 0);
    handle_ = os::open_kavro_interface();
    ASSERT_TRUE(os::is_valid_handle(handle_));
    DeviceRegistry::instance().clear_log(CTL);
  }

  std::shared_ptr<os::KavroHandle> open_disk() {
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(u"\\\\.\\PhysicalDrive9"), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // EXPECT and not ASSERT, because a fatal gtest assertion can be used only in functions
    // returning void.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::make_shared<os::KavroWinHandle>(h);
  }

  std::vector<DeviceOp> ops(const std::string& name) { return DeviceRegistry::instance().log(name); }

  static constexpr const char* CTL = emu::EmuDriver::DEVICE;
  // Declared ahead of the other members, so it is destroyed after them: the handle and the shared
  // pointers to driver and drive are released while the host still exists. The edit touches device
  // 0 alone, which leaves device 1 plain.
  emu::TempHost host_{{.nvme_count = 2, .edit = [](emu::HostDescription& d) {
                         d.devices[0].props = {{"sed", "opal2"}, {"sed_pin", hex_of(testing::pin("drive key"))}};
                       }}};
  testing::LogCapture logs_;
  std::shared_ptr<emu::EmuDriver> driver_;
  std::shared_ptr<EmuOpalDrive> sed_;
  int instance_ = -1;
  int plain_ = -1;
  std::shared_ptr<os::KavroHandle> handle_;
};

TEST_F(OpalWinInvokerTest, InvalidHandleAnswersNotConnected) {
  // Two ways of having no device: no handle object at all, and an object that wraps
  // INVALID_HANDLE_VALUE. Both must give the same answer for each of the six transfers.
  for (auto handle : {std::shared_ptr<os::KavroHandle>(),
                      std::shared_ptr<os::KavroHandle>(std::make_shared<os::KavroWinHandle>(INVALID_HANDLE_VALUE))}) {
    COpalWinInvoker inv(handle);
    EXPECT_FALSE(inv.opened());
    uint8_t buf[512] = {};
    EXPECT_EQ(inv.driver_send(5, buf, 512, 1, 0x1000), 1167u);
    EXPECT_EQ(inv.driver_recv(5, buf, 512, 1, 1), 1167u);
    EXPECT_EQ(inv.ata_send(buf, 512, 1, 0x1000), 1167u);
    EXPECT_EQ(inv.ata_recv(buf, 512, 1, 0x1000), 1167u);
    EXPECT_EQ(inv.scsi_send(buf, 512, 1, 0x1000), 1167u);
    EXPECT_EQ(inv.scsi_recv(buf, 512, 1, 0x1000), 1167u);
  }
  bool locked = false;
  // The Win32 code 1167 does not reach the caller of the sed functions, who gets -13; it is found
  // in the log text. The pointer type is spelled out because a bare nullptr could also match the
  // form that takes an invoker.
  EXPECT_EQ(sed_discover(std::shared_ptr<os::KavroHandle>(), 5, locked, no_pause()), -13);
  EXPECT_EQ(sed_unlock(std::shared_ptr<os::KavroHandle>(), 5, "key", no_pause()), -13);
  EXPECT_NE(logs_.text().find("error Try SED Discovery0 failed(1167)"), std::string::npos) << logs_.text();
}

TEST_F(OpalWinInvokerTest, DriverSendCarriesTheRecordAndData) {
  COpalWinInvoker inv(handle_);
  std::vector<uint8_t> data(4096);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes (1, 8, 15, and 37 * 7 +
  // 1 = 260 wraps to 4), so data shifted by a few bytes would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // The result is not checked: the data is a pattern rather than a real command, and the test is
  // about the record that reached the driver.
  inv.driver_send(static_cast<uint32_t>(instance_), data.data(), 4096, 1, 0x07FE);
  auto log = ops(CTL);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x42474u);
  // 12 bytes of header, 4096 of data and 4 trailing zero bytes.
  ASSERT_EQ(log[0].in.size(), 4112u);
  EXPECT_EQ(log[0].out_size, 0u);
  // Fields are little-endian: four bytes of instance, two for the 1, two for 0x07FE (FE 07) and
  // four for the length 4096 (00 10 00 00). Only the lowest instance byte is filled in, so the
  // expectation holds for instance numbers below 256.
  const std::vector<uint8_t> header = {static_cast<uint8_t>(instance_), 0, 0, 0, 1, 0, 0xFE, 0x07, 0x00, 0x10, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin(), log[0].in.begin() + 12), header);
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin() + 12, log[0].in.begin() + 4108), data);
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin() + 4108, log[0].in.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(OpalWinInvokerTest, DiscoveryReceiveRecord) {
  COpalWinInvoker inv(handle_);
  std::vector<uint8_t> buf(2048, 0);
  ASSERT_EQ(inv.driver_recv(static_cast<uint32_t>(instance_), buf.data(), 2048, 1, 1), 0u);
  auto log = ops(CTL);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x42478u);
  // The length field, bytes 8 to 11, stays zero on a receive; the 2048 is conveyed as the output
  // size of the request instead.
  EXPECT_EQ(log[0].in,
            (std::vector<uint8_t>{static_cast<uint8_t>(instance_), 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[0].out_size, 2048u);
  // The discovery header takes 48 bytes and a descriptor holds its length in its fourth byte,
  // hence 48 + 3 = 51. The buffer began zeroed, so a nonzero value must have come from the drive.
  EXPECT_NE(buf[51], 0);  // the discovery data arrived (first descriptor's length)
}

TEST_F(OpalWinInvokerTest, DriverErrorsComeBackUnchanged) {
  COpalWinInvoker inv(handle_);
  uint8_t buf[16] = {};
  // The plain drive does not take security commands.
  EXPECT_EQ(inv.driver_recv(static_cast<uint32_t>(plain_), buf, 16, 1, 1), 50u);
  // Makes the next send request on the control device fail with ERROR_IO_DEVICE, which is 1117,
  // the very value driver_send must hand back.
  DeviceRegistry::instance().fail_next(CTL, 0x42474u, ERROR_IO_DEVICE);
  EXPECT_EQ(inv.driver_send(static_cast<uint32_t>(instance_), buf, 16, 1, 0x1000), 1117u);
}

TEST_F(OpalWinInvokerTest, ClosingKeepsTheServiceHandleOpen) {
  {
    COpalWinInvoker inv(handle_);
    ASSERT_TRUE(inv.opened());
    // The handle is shared with the rest of the service, so closing one invoker must not close it
    // for the others. Leaving the block also destroys the invoker, and the handle has to survive
    // that too.
    inv.close();
    EXPECT_TRUE(inv.opened());
  }
  ASSERT_TRUE(os::is_valid_handle(handle_));
  uint8_t buf[16] = {};
  buf[0] = static_cast<uint8_t>(plain_);
  std::int32_t err = 0;
  // Bypasses the invoker and sends a bare receive request for the plain drive. Error 50 is that
  // drive's own refusal, so getting it proves that the handle still leads to the driver.
  os::win_ioctl(handle_->native_handle(), 0x42478u, buf, 16, buf, 16, nullptr, &err);
  EXPECT_EQ(err, 50);  // still reaches the driver
}

TEST_F(OpalWinInvokerTest, AtaRecord) {
  COpalWinInvoker inv(open_disk());
  std::vector<uint8_t> buf(4096, 0);
  ASSERT_EQ(inv.ata_send(buf.data(), 4096, 1, 0x07FE), 0u);
  ASSERT_EQ(inv.ata_recv(buf.data(), 512, 1, 0x07FE), 0u);
  auto log = ops("disk9");
  ASSERT_EQ(log.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i].code, 0x4D030u);
    ASSERT_EQ(log[i].in.size(), 48u);
    // The same 48-byte structure serves as input and output. The data itself does not travel in
    // the record but through the pointer in DataBuffer.
    EXPECT_EQ(log[i].out_size, 48u);
    ATA_PASS_THROUGH_DIRECT apt;
    // Copied out rather than cast, because the logged bytes carry no promise of suitable alignment
    // for the structure.
    std::memcpy(&apt, log[i].in.data(), sizeof(apt));
    EXPECT_EQ(apt.Length, 48);
    EXPECT_EQ(apt.TargetId, 1);
    EXPECT_EQ(apt.TimeOutValue, 3u);
    // The record points at the caller's own buffer, not at a copy, so that buffer has to stay
    // valid until the request is finished.
    EXPECT_EQ(apt.DataBuffer, buf.data());
  }
  ATA_PASS_THROUGH_DIRECT send, recv;
  std::memcpy(&send, log[0].in.data(), sizeof(send));
  std::memcpy(&recv, log[1].in.data(), sizeof(recv));
  EXPECT_EQ(send.AtaFlags, ATA_FLAGS_DATA_OUT);
  // 4096 bytes are 8 sectors of 512, the 0x08 in the registers below. 0x07FE is split with its low
  // byte FE in LBA mid and its high byte 07 in LBA high.
  EXPECT_EQ(send.DataTransferLength, 4096u);
  // Features, Sector Count, LBA low/mid/high, Device, Command.
  EXPECT_EQ(std::vector<uint8_t>(send.CurrentTaskFile, send.CurrentTaskFile + 7),
            (std::vector<uint8_t>{0x01, 0x08, 0x00, 0xFE, 0x07, 0x00, 0x5E}));
  EXPECT_EQ(recv.AtaFlags, ATA_FLAGS_DATA_IN);
  // 512 bytes make one sector. Apart from that count, the registers differ from the send in the
  // command byte alone, 0x5C instead of 0x5E.
  EXPECT_EQ(std::vector<uint8_t>(recv.CurrentTaskFile, recv.CurrentTaskFile + 7),
            (std::vector<uint8_t>{0x01, 0x01, 0x00, 0xFE, 0x07, 0x00, 0x5C}));
  // The sector count register holds whole sectors only.
  EXPECT_EQ(inv.ata_send(buf.data(), 100, 1, 0x07FE), 87u);
}

TEST_F(OpalWinInvokerTest, ScsiRecord) {
  COpalWinInvoker inv(open_disk());
  std::vector<uint8_t> buf(2048, 0);
  ASSERT_EQ(inv.scsi_recv(buf.data(), 2048, 1, 0x1000), 0u);
  ASSERT_EQ(inv.scsi_send(buf.data(), 512, 1, 0x07FE), 0u);
  auto log = ops("disk9");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, 0x4D014u);
  ASSERT_EQ(log[0].in.size(), 256u);
  EXPECT_EQ(log[0].out_size, 256u);
  // Named after the data direction seen from the host: the receive was issued first and is log[0],
  // the send is log[1].
  SCSI_PASS_THROUGH_DIRECT in, out;
  std::memcpy(&in, log[0].in.data(), sizeof(in));
  std::memcpy(&out, log[1].in.data(), sizeof(out));
  EXPECT_EQ(in.Length, 56);
  EXPECT_EQ(in.CdbLength, 12);
  EXPECT_EQ(in.SenseInfoLength, 64);
  // The sense area starts behind the 56-byte structure at offset 60 and ends at 60 + 64 = 124,
  // well within the 256-byte record.
  EXPECT_EQ(in.SenseInfoOffset, 60u);
  EXPECT_EQ(in.DataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(in.DataBuffer, buf.data());
  // The command block is big-endian, unlike the driver record: 0x1000 is stored as 10 00, and the
  // length 2048 as 00 00 08 00 in bytes 6 to 9. The send below stores 07 FE and 00 00 02 00 in the
  // same places.
  EXPECT_EQ(std::vector<uint8_t>(in.Cdb, in.Cdb + 12),
            (std::vector<uint8_t>{0xA2, 0x01, 0x10, 0x00, 0, 0, 0x00, 0x00, 0x08, 0x00, 0, 0}));
  EXPECT_EQ(out.DataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(std::vector<uint8_t>(out.Cdb, out.Cdb + 12),
            (std::vector<uint8_t>{0xB5, 0x01, 0x07, 0xFE, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0}));
}


TEST_F(OpalWinInvokerTest, UnlockThroughTheDriver) {
  const uint32_t id = static_cast<uint32_t>(instance_);
  bool locked = false;
  ASSERT_EQ(sed_discover(handle_, id, locked, no_pause()), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(sed_unlock(handle_, id, "wrong", no_pause()), -13);
  EXPECT_TRUE(sed_->locked());
  // One refused unlock costs exactly one try on the drive, so the wrong key was not sent again.
  EXPECT_EQ(sed_->tries(), 1u);
  EXPECT_EQ(sed_unlock(handle_, id, "drive key", no_pause()), 0);
  EXPECT_FALSE(sed_->locked());
  // discover, then per unlock: discovery + StartSession send/recv (+ Set and
  // EndSession send/recv when the session opened).
  EXPECT_EQ(ops(CTL).size(), 1u + 3u + 7u);
  // Neither the accepted nor the refused key may show up in the log.
  EXPECT_EQ(logs_.text().find("drive key"), std::string::npos);
  EXPECT_EQ(logs_.text().find("wrong"), std::string::npos);
  // The plain drive answers no discovery.
  EXPECT_EQ(sed_discover(handle_, static_cast<uint32_t>(plain_), locked, no_pause()), -13);
  // The driver's code 50 appears in the message, while the caller sees the same -13 as for a wrong
  // key.
  EXPECT_NE(logs_.text().find("Try SED Discovery0 failed(50)"), std::string::npos);
}

}  // namespace
}  // namespace kavro
