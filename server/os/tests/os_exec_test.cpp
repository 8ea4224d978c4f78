/*
 * Runs real programs through os_exec and checks the captured output, the exit code and the log.
 * The return value says only whether the program could be started, 0 or -40; how it ended comes
 * through the optional exit code pointer.
 */
#include "kavro/os/os_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/emu/win32/api_faults.h"
#include "kavro/os/win.h"
#include "log_capture.h"

using kavro::os::os_exec;

TEST(OsExec, CapturesOutputAndExitCode) {
  std::string out;
  int code = -1;
  ASSERT_EQ(os_exec("echo", {"hello", "world"}, out, &code), 0);
  EXPECT_EQ(out, "hello world\n");
  EXPECT_EQ(code, 0);

  // A program that starts and fails still gives 0; its exit code is reported.
  ASSERT_EQ(os_exec("sh", {"-c", "echo partial; exit 3"}, out, &code), 0);
  // The output replaces what out held from the first call; it is not appended.
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(code, 3);
}

TEST(OsExec, OutputLargerThanAPipeBufferArrivesWhole) {
  std::string expected;
  // More than a pipe holds, so os_exec has to read while the program is still running; waiting for
  // its end first would leave both stuck.
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";  // ~170 KB
  std::string out;
  ASSERT_EQ(os_exec("seq", {"1", "30000"}, out), 0);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(out, expected);
}

TEST(OsExec, ZeroByteDropsTheRestOfItsPiece) {
  std::string out;
  // printf turns \000 into a zero byte and writes five bytes, of which the two before the zero are
  // kept.
  ASSERT_EQ(os_exec("printf", {"ab\\000cd"}, out), 0);
  EXPECT_EQ(out, "ab");
}

TEST(OsExec, MissingProgramIsMinus40WithBothLogLines) {
  LogCapture log;
  std::string out;
  EXPECT_EQ(os_exec("kavro-no-such-program", {"x"}, out), -40);
  EXPECT_TRUE(log.has("debug os_exec (\"kavro-no-such-program\" x)\n"));
  EXPECT_TRUE(log.has("error os_exec launch failed. (2)\n"));
}

TEST(OsExec, PipeFailureIsMinus40) {
  LogCapture log;
  kavro::emu::win32::ApiFaults::instance().fail("CreatePipe", ERROR_NOT_ENOUGH_MEMORY);
  std::string out;
  EXPECT_EQ(os_exec("echo", {"x"}, out), -40);
  EXPECT_TRUE(log.has("error Create stdout pipe pair failed.(8)\n"));
  // The fault table is shared by the whole process, so a fault left in it could reach later tests.
  kavro::emu::win32::ApiFaults::instance().clear();
}

TEST(OsExec, ArgumentsReachTheProgramUnchanged) {
  // Text that a shell or a naive command line would split or act on arrives as
  // one argument each, byte for byte.
  std::vector<std::string> args = {"a b",         "; echo pwned", "$(id)",  "\"quoted\"", "c:\\dir\\",
                                   "x\\\"y",      "",             "tab\there", "&& del *", "back\\\\slash"};
  // printf repeats its format for each argument, so the bar marks where each one ends and the
  // empty one shows too.
  std::vector<std::string> cmd = {"%s|"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(os_exec("printf", cmd, out), 0);
  std::string expected;
  for (const auto& a : args) expected += a + "|";
  EXPECT_EQ(out, expected);
}

TEST(OsExec, ProgramNameWithAQuoteIsRefused) {
  std::string out;
  // The name is put in quotes on the command line, where a quote inside it would end the name
  // early.
  EXPECT_EQ(os_exec("echo\" x", {}, out), -40);
}
