/*
 * Checks the last errors that programs rely on when opening a file or reading a pipe fails, using
 * a real temporary folder and a real pipe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kavro/emu/win32/win32.h"

namespace fs = std::filesystem;

TEST(EmuFiles, OpenErrorsTellAMissingFileFromAMissingFolder) {
  // The pid in the name keeps test processes running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("kavro-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string missing_file = (dir / "none.txt").string();
  std::string missing_dir = (dir / "nodir" / "none.txt").string();
  EXPECT_EQ(CreateFileA(missing_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Only the last part is missing here; below, the folder itself is missing, which gives a
  // different error.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileA(missing_dir.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Backslashes are folder separators; CREATE_NEW refuses an existing file.
  std::string win_style = dir.string() + "\\made.txt";
  HANDLE h = CreateFileA(win_style.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(dir / "made.txt"));
  EXPECT_EQ(CreateFileA(win_style.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  fs::remove_all(dir);
}

TEST(EmuFiles, ClosedPipeReadsAsBrokenPipe) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "ab", 2, &n, nullptr));
  // With the writer gone, the two bytes already in the pipe can still be read, and the read after
  // them fails instead of waiting.
  CloseHandle(w);
  char buf[8];
  ASSERT_TRUE(ReadFile(r, buf, sizeof(buf), &n, nullptr));
  // Eight bytes were asked for; a pipe read returns what is there.
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(ReadFile(r, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);
}
