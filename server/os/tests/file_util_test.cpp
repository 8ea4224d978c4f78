/*
 * Checks reading, replacing and zero-filling of whole files in a folder under the temporary
 * machine's root. Files are prepared and inspected with standard streams and POSIX calls instead
 * of the functions under test, so a mistake shared by reader and writer would still show. Failures
 * come back as negated Windows error codes: -2 for a missing file, -3 for a missing folder.
 */
#include "kavro/os/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kavro/emu/temp_host.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using kavro::os::read_file;
using kavro::os::write_file;
using kavro::os::write_zeros;

namespace {

class FileUtil : public ::testing::Test {
 protected:
  kavro::emu::TempHost host{{.nvme_count = 0}};
  // Uses the root of the machine, so it has to be declared after host.
  std::string dir = host.root() + "/files";
  void SetUp() override { fs::create_directories(dir); }

  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The stream is a temporary and closes at the end of the statement, so the content is complete
  // before the next line reads the file.
  void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

}  // namespace

TEST_F(FileUtil, ReadOfMissingFileIsMinusTwoAndLeavesOutputAlone) {
  LogCapture log;
  std::string out = "untouched";
  EXPECT_EQ(read_file(dir + "/nope.conf", out, false), -2);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(log.has("debug Failed to open file " + dir + "/nope.conf: 2"));
  // Here the parent folder is missing too, which is reported differently from a missing file.
  EXPECT_EQ(read_file(dir + "/no_folder/x.conf", out, false), -3);
}

TEST_F(FileUtil, TrimRemovesTrailingBlanksOnly) {
  struct Case {
    std::string content;
    bool trim;
    std::string expected;
  } cases[] = {
      {"key = value\r\n\r\n", true, "key = value"},
      {" a b\t\n \t", true, " a b"},
      {"line\r\n", false, "line\r\n"},
      {"\r\n \t", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    put(dir + "/t.txt", c.content);
    // Starts non-empty so that the cases expecting an empty result prove the old text was
    // replaced.
    std::string out = "old";
    ASSERT_EQ(read_file(dir + "/t.txt", out, c.trim), 0);
    EXPECT_EQ(out, c.expected) << c.content;
  }
}

TEST_F(FileUtil, ReadsFilesLargerThanOnePiece) {
  std::string big;
  // Numbered lines make the pieces differ, so a lost, repeated or swapped piece breaks the
  // comparison.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";  // ~26 KB
  put(dir + "/big.txt", big);
  std::string out;
  ASSERT_EQ(read_file(dir + "/big.txt", out, false), 0);
  EXPECT_EQ(out, big);
}

TEST_F(FileUtil, WriteReplacesALongerFileExactly) {
  const std::string p = dir + "/kavro.conf";
  put(p, std::string(10000, 'x'));
  // The explicit length 9 keeps the text after the zero byte; without it the string would end at
  // "new".
  ASSERT_EQ(write_file(p, std::string("new\0bytes", 9)), 0);
  EXPECT_EQ(slurp(p), std::string("new\0bytes", 9));
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(FileUtil, WriteNeverChangesTheOldFileInPlace) {
  // A reader holding the old file keeps seeing the old content whole: the new
  // text went to another file that was renamed over it, so a crash mid-write
  // cannot leave the configuration empty or half written.
  const std::string p = dir + "/kavro.conf";
  put(p, "old content");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write_file(p, "new"), 0);
  char buf[64] = {};
  // The descriptor was opened before the write and still refers to the old file; 11 is the length
  // of its text.
  ASSERT_EQ(::pread(fd, buf, sizeof(buf), 0), 11);
  EXPECT_STREQ(buf, "old content");
  ::close(fd);
  EXPECT_EQ(slurp(p), "new");
}

TEST_F(FileUtil, WriteIntoMissingFolderFailsAndCreatesNothing) {
  // This failure is printed to standard output and not to the log, hence the capture.
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_file(dir + "/missing/kavro.conf", "x"), -3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to CreateFile\n");
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

TEST_F(FileUtil, FailedReplaceKeepsTheOldTargetAndRemovesTheTemporary) {
  // A folder in the way of the rename: the write fails and leaves no debris.
  fs::create_directories(dir + "/target/inner");
  LogCapture log;
  // The target is a folder with content, which a file cannot replace, so the failure comes at the
  // last step, when the temporary already exists.
  EXPECT_LT(write_file(dir + "/target", "x"), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/target/inner"));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += 1, (void)e;
  // Only the target folder may remain; a forgotten temporary would be a second entry.
  EXPECT_EQ(entries, 1);
}

TEST_F(FileUtil, WriteZerosCreatesZeroedRange) {
  const std::string p = dir + "/zeros.bin";
  put(p, std::string(100, 'x'));
  // The arguments are offset and length. The part before the offset is zeroed as well, so the 100
  // old bytes vanish and the size is 8192 + 5000 = 13192.
  ASSERT_EQ(write_zeros(p, 8192, 5000), 0);
  std::string content = slurp(p);
  ASSERT_EQ(content.size(), 8192u + 5000u);
  EXPECT_EQ(content, std::string(13192, '\0'));

  // With offset and length both zero the existing file is emptied, not left as it was.
  ASSERT_EQ(write_zeros(p, 0, 0), 0);
  EXPECT_EQ(fs::file_size(p), 0u);
}
