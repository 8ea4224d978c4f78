// kavro_raid_check as a script runs it: member images as files, "-" for a
// member that is gone, the verdict in the exit code.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kavro/base/testing/test_support.h"

namespace {

using kavro::testing::TempDir;

struct ToolRun {
  int code = -1;
  std::string out;
};

ToolRun run(const std::string& args) {
  ToolRun r;
  FILE* p = ::popen((std::string(KAVRO_RAID_CHECK_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string block(char value) { return std::string(4096, value); }

}  // namespace

TEST(RaidCheckTool, ExitCodeSaysWhetherTheMembersAgree) {
  TempDir dir;
  // RAID5 of 3, row 0: P on member 2 = D0 (member 0) ^ D1 (member 1); row 1
  // exists only on member 0 (the others end early and read as zeros) and is
  // 0x00 there too, so it agrees.
  const std::string m0 = dir.write("m0", block('\x0F') + block('\0'));
  const std::string m1 = dir.write("m1", block('\xF0'));
  const std::string good_p = dir.write("p", block('\xFF'));
  const std::string bad_p = dir.write("bad_p", block('\xFE'));

  ToolRun ok = run("RAID5 2 " + m0 + " " + m1 + " " + good_p);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(ok.out, "kavro_raid_check: RAID5 of 3 members: 2 rows checked, 0 disagree\n");

  ToolRun bad = run("RAID5 2 " + m0 + " " + m1 + " " + bad_p);
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.out.find("1 disagree\nkavro_raid_check: P on member 2 is wrong at row 0\n"), std::string::npos)
      << bad.out;

  // With a member gone RAID5 has nothing left to judge the wrong P by.
  ToolRun gone = run("RAID5 2 " + m0 + " - " + bad_p);
  EXPECT_EQ(gone.code, 0) << gone.out;
}

TEST(RaidCheckTool, UsageErrorsAndUnreadableImagesAreNotAVerdict) {
  TempDir dir;
  const std::string m = dir.write("m", block('\0'));
  for (const std::string& args : {std::string("RAID7 1 ") + m + " " + m, std::string("RAID1 x ") + m + " " + m,
                                  std::string("RAID1 1"), "RAID1 1 " + m + " " + dir.file("missing")}) {
    EXPECT_EQ(run(args).code, 2) << args;
  }
}
