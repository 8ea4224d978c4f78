// The power cut of the emulation: unarmed it does nothing; armed with n it ends
// the process as SIGKILL does just before the n-th lasting write and says which.
#include "kavro/emu/win32/crash_point.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kavro/emu/win32/win32.h"

namespace {

namespace fs = std::filesystem;
using kavro::emu::win32::crash_point;

struct Dir {
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "kavro_crash_XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a child process with the crash file set; how the child ended.
template <typename Body>
int in_child(const std::string& crash_file, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    ::setenv(kavro::emu::win32::CRASH_FILE_ENV, crash_file.c_str(), 1);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(CrashPoint, ArmedProcessEndsJustBeforeTheNthWriteAndNamesIt) {
  Dir d;
  const std::string crash = d.file("crash");
  std::ofstream(crash) << "3\n";
  const int status = in_child(crash, [&] {
    for (int i = 1; i <= 5; ++i) {
      crash_point("write " + std::to_string(i));
      std::ofstream(d.file("done"), std::ios::app) << i << "\n";
    }
  });
  EXPECT_EQ(status, 1000 + SIGKILL);
  EXPECT_EQ(read(d.file("done")), "1\n2\n");  // the third write never happened
  EXPECT_EQ(read(crash + ".hit"), "3 write 3\n");
  EXPECT_FALSE(fs::exists(crash));  // consumed: a restart runs unarmed
}

TEST(CrashPoint, UnarmedOrWithoutTheVariableNothingHappens) {
  Dir d;
  const std::string crash = d.file("crash");
  // The variable is set but no file was written: never armed.
  EXPECT_EQ(in_child(crash, [] {
              for (int i = 0; i < 10; ++i) crash_point("write");
            }),
            0);
  EXPECT_FALSE(fs::exists(crash + ".hit"));
  // Without the variable an armed file is never read.
  std::ofstream(crash) << "1\n";
  ::unsetenv(kavro::emu::win32::CRASH_FILE_ENV);
  EXPECT_FALSE(kavro::emu::win32::crash_points_armable());
  crash_point("write");
  EXPECT_TRUE(fs::exists(crash));
}

TEST(CrashPoint, ARenameOverAFileIsACrashPoint) {
  Dir d;
  const std::string crash = d.file("crash");
  std::ofstream(d.file("new")) << "new";
  std::ofstream(d.file("old")) << "old";
  std::ofstream(crash) << "1\n";
  const int status = in_child(crash, [&] {
    MoveFileExA(d.file("new").c_str(), d.file("old").c_str(), MOVEFILE_REPLACE_EXISTING);
  });
  EXPECT_EQ(status, 1000 + SIGKILL);
  EXPECT_EQ(read(d.file("old")), "old");
  EXPECT_EQ(read(crash + ".hit"), "1 rename " + d.file("old") + "\n");
}

}  // namespace
