/*
 * Checks loading a library by name and looking up an entry point in it, both for names that exist
 * and for names that do not.
 */
#include "kavro/os/library_loader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kavro/os/win.h"

using kavro::os::library_symbol;
using kavro::os::load_library;

// The C library stands in for a run-time library: it is always there.
TEST(LibraryLoader, ResolvesAnEntryPointOfALoadedLibrary) {
  void* lib = load_library("libc.so.6");
  ASSERT_NE(lib, nullptr);
  auto* length = reinterpret_cast<size_t (*)(const char*)>(library_symbol(lib, "strlen"));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("kavro"), 5u);
  EXPECT_EQ(library_symbol(lib, "kavroNoSuchEntryPoint"), nullptr);
}

TEST(LibraryLoader, AMissingLibraryGivesNullAndResolvesNothing) {
  void* lib = load_library("libkavro-no-such-library.so.1");
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The null handle of the failed load is passed on, so the lookup has to accept null and answer
  // null.
  EXPECT_EQ(library_symbol(lib, "nvmlInit_v2"), nullptr);
}
