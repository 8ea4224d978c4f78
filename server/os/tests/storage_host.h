// A fresh emulated machine with its storage stack, for the storage tests of the
// platform layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/device.h"
#include "kavro/os/text_conv.h"
#include "kavro/os/win.h"

namespace storage_test {

using kavro::emu::storage::DiskSpec;
using kavro::emu::storage::Identifier;
using kavro::emu::storage::StorageStack;

// The default association of 0 suits tests that care only about the type and the bytes.
inline Identifier ident(std::uint32_t type, std::vector<std::uint8_t> bytes, std::uint32_t association = 0) {
  Identifier id;
  id.type = type;
  id.bytes = std::move(bytes);
  id.association = association;
  return id;
}

// Copies the characters alone, without a terminating zero.
inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Base fixture that gives each test its own host; derived fixtures choose the number and size of
// the NVMe disks through the constructor.
class StorageHostTest : public ::testing::Test {
 protected:
  explicit StorageHostTest(int nvme_count = 4, std::uint64_t nvme_size = 1ull << 30)
      : host_(kavro::emu::TempHost::Options{.nvme_count = nvme_count, .nvme_size = nvme_size}) {
    // Needs host_ to exist already, which the initialiser list ensures.
    stack_ = StorageStack::current();
  }

  // A SCSI disk with these identifiers; returns its interface path.
  std::string add_disk(const std::string& name, std::vector<Identifier> ids, std::uint64_t size = 64ull << 20) {
    DiskSpec spec;
    spec.name = name;
    spec.size = size;
    spec.identifiers = std::move(ids);
    // Not fatal, as a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, stack_->add_disk(spec));
    return stack_->disk_path(name);
  }

  // The caller closes the handle. A failed open yields INVALID_HANDLE_VALUE, not null, and is not
  // reported here. Sharing read and write lets other handles to the same path stay open.
  static HANDLE open(const std::string& path) {
    auto wide = kavro::os::multibyte_to_wide(path.c_str(), CP_UTF8);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // The index is not checked, so i must be below the number of devices.
  std::string nqn(int i) { return host_.machine()->description().devices[i].nqn; }

  kavro::emu::TempHost host_;
  // Declared after host_, so this reference is dropped before the host goes.
  std::shared_ptr<StorageStack> stack_;
};

}  // namespace storage_test
