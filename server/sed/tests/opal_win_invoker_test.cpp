// The Windows transport over the emulated platform: the records each path puts
// on the wire, the not-opened answer, and a whole unlock through the kernel
// driver's security requests.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/emu/opal_drive.h"
#include "kavro/emu/sed_security_request.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32_pass_through.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/sed/opal_pwd_hash.h"
#include "kavro/sed/opal_win_invoker.h"
#include "kavro/sed/sed.h"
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

// The kernel driver's control device as far as the security requests go: the
// drive behind instance 5 is a self-encrypting one.
class SedControlDevice : public EmuDevice {
 public:
  std::shared_ptr<EmuOpalDrive> drive;
  DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    if (!emu::is_sed_security_request(code)) return ERROR_INVALID_FUNCTION;
    auto lookup = [this](uint32_t instance) { return instance == 5 ? drive : nullptr; };
    return emu::handle_sed_security_request(lookup, code, in, in_size, out, out_size, returned);
  }
};

// A disk that accepts pass-through requests and keeps nothing.
class PassThroughDisk : public EmuDevice {
 public:
  DWORD ioctl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) override {
    *returned = 0;
    return 0;
  }
};

OpalDeviceOptions no_pause() {
  OpalDeviceOptions o;
  o.pause = [](std::chrono::milliseconds) {};
  return o;
}

class OpalWinInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated machine brings its own driver control device; this test puts
    // its own in its place.
    DeviceRegistry::instance().remove("kavro_ctl");
    ctl_ = std::make_shared<SedControlDevice>();
    DeviceEntry e;
    e.name = "kavro-ctl";
    e.device = ctl_;
    e.interfaces.push_back(DeviceInterface{
        os::GUID_DEVINTERFACE_KAVRO, u"\\\\?\\root#kavro#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}", true});
    ASSERT_EQ(DeviceRegistry::instance().add(std::move(e)), 0);
    DeviceEntry d;
    d.name = "disk9";
    d.device = std::make_shared<PassThroughDisk>();
    d.paths.push_back(u"\\\\.\\PhysicalDrive9");
    ASSERT_EQ(DeviceRegistry::instance().add(std::move(d)), 0);
    handle_ = os::open_kavro_interface();
    ASSERT_TRUE(os::is_valid_handle(handle_));
  }

  std::shared_ptr<os::KavroHandle> open_disk() {
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(u"\\\\.\\PhysicalDrive9"), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::make_shared<os::KavroWinHandle>(h);
  }

  std::vector<DeviceOp> ops(const std::string& name) { return DeviceRegistry::instance().log(name); }

  emu::TempHost host_{{.nvme_count = 0}};
  testing::LogCapture logs_;
  std::shared_ptr<SedControlDevice> ctl_;
  std::shared_ptr<os::KavroHandle> handle_;
};

TEST_F(OpalWinInvokerTest, InvalidHandleAnswersNotConnected) {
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
  EXPECT_EQ(sed_discover(std::shared_ptr<os::KavroHandle>(), 5, locked, no_pause()), -13);
  EXPECT_EQ(sed_unlock(std::shared_ptr<os::KavroHandle>(), 5, "key", no_pause()), -13);
  EXPECT_NE(logs_.text().find("error Try SED Discovery0 failed(1167)"), std::string::npos) << logs_.text();
}

TEST_F(OpalWinInvokerTest, DriverSendCarriesTheRecordAndData) {
  ctl_->drive = std::make_shared<EmuOpalDrive>(OpalDriveConfig{});
  COpalWinInvoker inv(handle_);
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  inv.driver_send(5, data.data(), 4096, 1, 0x07FE);
  auto log = ops("kavro-ctl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x42474u);
  ASSERT_EQ(log[0].in.size(), 4112u);
  EXPECT_EQ(log[0].out_size, 0u);
  const std::vector<uint8_t> header = {5, 0, 0, 0, 1, 0, 0xFE, 0x07, 0x00, 0x10, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin(), log[0].in.begin() + 12), header);
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin() + 12, log[0].in.begin() + 4108), data);
  EXPECT_EQ(std::vector<uint8_t>(log[0].in.begin() + 4108, log[0].in.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(OpalWinInvokerTest, DiscoveryReceiveRecord) {
  ctl_->drive = std::make_shared<EmuOpalDrive>(OpalDriveConfig{});
  COpalWinInvoker inv(handle_);
  std::vector<uint8_t> buf(2048, 0);
  ASSERT_EQ(inv.driver_recv(5, buf.data(), 2048, 1, 1), 0u);
  auto log = ops("kavro-ctl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x42478u);
  EXPECT_EQ(log[0].in, (std::vector<uint8_t>{5, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log[0].out_size, 2048u);
  EXPECT_NE(buf[51], 0);  // the discovery data arrived (first descriptor's length)
}

TEST_F(OpalWinInvokerTest, DriverErrorsComeBackUnchanged) {
  COpalWinInvoker inv(handle_);  // instance 5 has no self-encrypting drive yet
  uint8_t buf[16] = {};
  EXPECT_EQ(inv.driver_recv(5, buf, 16, 1, 1), 50u);
  DeviceRegistry::instance().fail_next("kavro-ctl", 0x42474u, ERROR_IO_DEVICE);
  EXPECT_EQ(inv.driver_send(5, buf, 16, 1, 0x1000), 1117u);
}

TEST_F(OpalWinInvokerTest, ClosingKeepsTheServiceHandleOpen) {
  {
    COpalWinInvoker inv(handle_);
    ASSERT_TRUE(inv.opened());
    inv.close();
    EXPECT_TRUE(inv.opened());
  }
  ASSERT_TRUE(os::is_valid_handle(handle_));
  uint8_t buf[16] = {};
  std::int32_t err = 0;
  os::win_ioctl(handle_->native_handle(), 0x42478u, buf, 16, buf, 16, nullptr, &err);
  EXPECT_EQ(err, 50);  // still reaches the device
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
    EXPECT_EQ(log[i].out_size, 48u);
    ATA_PASS_THROUGH_DIRECT apt;
    std::memcpy(&apt, log[i].in.data(), sizeof(apt));
    EXPECT_EQ(apt.Length, 48);
    EXPECT_EQ(apt.TargetId, 1);
    EXPECT_EQ(apt.TimeOutValue, 3u);
    EXPECT_EQ(apt.DataBuffer, buf.data());
  }
  ATA_PASS_THROUGH_DIRECT send, recv;
  std::memcpy(&send, log[0].in.data(), sizeof(send));
  std::memcpy(&recv, log[1].in.data(), sizeof(recv));
  EXPECT_EQ(send.AtaFlags, ATA_FLAGS_DATA_OUT);
  EXPECT_EQ(send.DataTransferLength, 4096u);
  // Features, Sector Count, LBA low/mid/high, Device, Command.
  EXPECT_EQ(std::vector<uint8_t>(send.CurrentTaskFile, send.CurrentTaskFile + 7),
            (std::vector<uint8_t>{0x01, 0x08, 0x00, 0xFE, 0x07, 0x00, 0x5E}));
  EXPECT_EQ(recv.AtaFlags, ATA_FLAGS_DATA_IN);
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
  SCSI_PASS_THROUGH_DIRECT in, out;
  std::memcpy(&in, log[0].in.data(), sizeof(in));
  std::memcpy(&out, log[1].in.data(), sizeof(out));
  EXPECT_EQ(in.Length, 56);
  EXPECT_EQ(in.CdbLength, 12);
  EXPECT_EQ(in.SenseInfoLength, 64);
  EXPECT_EQ(in.SenseInfoOffset, 60u);
  EXPECT_EQ(in.DataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(in.DataBuffer, buf.data());
  EXPECT_EQ(std::vector<uint8_t>(in.Cdb, in.Cdb + 12),
            (std::vector<uint8_t>{0xA2, 0x01, 0x10, 0x00, 0, 0, 0x00, 0x00, 0x08, 0x00, 0, 0}));
  EXPECT_EQ(out.DataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(std::vector<uint8_t>(out.Cdb, out.Cdb + 12),
            (std::vector<uint8_t>{0xB5, 0x01, 0x07, 0xFE, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0}));
}

std::vector<uint8_t> pin(const std::string& key) {
  OpalCredential c{};
  EXPECT_EQ(derive_opal_credential(key, c), 0);
  return {c.begin(), c.end()};
}

TEST_F(OpalWinInvokerTest, UnlockThroughTheDriver) {
  OpalDriveConfig c;
  c.admin1_pin = pin("drive key");
  ctl_->drive = std::make_shared<EmuOpalDrive>(c);
  bool locked = false;
  ASSERT_EQ(sed_discover(handle_, 5, locked, no_pause()), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(sed_unlock(handle_, 5, "wrong", no_pause()), -13);
  EXPECT_TRUE(ctl_->drive->locked());
  EXPECT_EQ(sed_unlock(handle_, 5, "drive key", no_pause()), 0);
  EXPECT_FALSE(ctl_->drive->locked());
  // discover, then per unlock: discovery + StartSession send/recv (+ Set and
  // EndSession send/recv when the session opened).
  EXPECT_EQ(ops("kavro-ctl").size(), 1u + 3u + 7u);
  EXPECT_EQ(logs_.text().find("drive key"), std::string::npos);
  EXPECT_EQ(logs_.text().find("wrong"), std::string::npos);
  // Another instance has no self-encrypting drive: discovery fails.
  EXPECT_EQ(sed_discover(handle_, 6, locked, no_pause()), -13);
  EXPECT_NE(logs_.text().find("Try SED Discovery0 failed(50)"), std::string::npos);
}

}  // namespace
}  // namespace kavro
