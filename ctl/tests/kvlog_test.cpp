/*
 * Tests the log with its two outputs, a console stream and a file: entry formats, levels, rotation
 * and a file that cannot be written. Each test works in its own folder and passes in the stream,
 * and where exact text matters also the process id or the clock. The rotation tests drive the file
 * class directly with a limit of 100 bytes. The last test runs a whole command to show that a
 * broken log changes neither its output nor its exit code.
 */
#include "ctl_test_util.h"
#include "internal/cmdline/parser.h"
#include "internal/kvlog/logger.h"

#include <fstream>
#include <regex>

namespace kavroctl::testing {
namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers that
// care must check for existence themselves.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> backups(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != "kavroctl.log") names.push_back(n);
  }
  // Directory order is unspecified. The time stamps have a fixed width, so sorting by name also
  // sorts by age, oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KvLog, EntryFormatsOfBothOutputs) {
  TempDir dir;
  std::ostringstream console;
  kvlog::Logger::Options o;
  o.console = &console;
  o.file = dir.path() / "logs" / "kavroctl.log";  // the folder is made on the first entry
  o.pid = 4242;
  kvlog::Logger log(o);
  // combined() writes to both outputs, file_info() to the file alone and console() to the console
  // alone, so each output ends up with two of the three entries.
  log.combined().warn("disk {} is slow", 3);
  log.file_info("kavroctl list pd");
  log.console().error("boom");
  EXPECT_EQ(console.str(), "\33[33m[WARN]\33[0m disk 3 is slow\n\33[31m[ERROR]\33[0m boom\n");
  std::string text = read_all(o.file);
  // The raw string contains the line breaks, and regex_match must cover the whole text, so an
  // extra entry or a missing final newline fails the test.
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[WARN\] kavroctl\[4242\] disk 3 is slow
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] kavroctl\[4242\] kavroctl list pd
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The expected mode is 0644; the mask drops bits outside the owner, group and other permissions.
  EXPECT_EQ(std::filesystem::status(o.file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(KvLog, DebugReachesNeitherOutputAtInfo) {
  TempDir dir;
  std::ostringstream console;
  kvlog::Logger::Options o;
  o.console = &console;
  o.file = dir.path() / "kavroctl.log";
  kvlog::Logger log(o);
  log.combined().debug("hidden");
  EXPECT_EQ(console.str(), "");
  // An entry held back by its level does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(o.file));
  log.set_levels(spdlog::level::debug, spdlog::level::debug);
  log.combined().debug("shown");
  EXPECT_EQ(console.str(), "\33[35m[DEBUG]\33[0m shown\n");
  // No pid was set in the options, so the check stops at the bracket before the number.
  EXPECT_NE(read_all(o.file).find("[DEBUG] kavroctl["), std::string::npos);
}

// A debug build lowers the level of the file alone, while the verbose flag lowers both, even in a
// release build.
TEST(KvLog, VerbosityAndBuildModeSetTheLevels) {
  struct Case {
    std::string build_mode;
    bool verbose;
    spdlog::level::level_enum console, file;
  };
  for (const auto& c : std::vector<Case>{{"release", false, spdlog::level::info, spdlog::level::info},
                                         {"debug", false, spdlog::level::info, spdlog::level::debug},
                                         {"release", true, spdlog::level::debug, spdlog::level::debug}}) {
    TempDir dir;
    std::ostringstream console;
    kvlog::Logger log(kvlog::Logger::Options{&console, dir.path() / "kavroctl.log"});
    kvclient::ApiClient api([] { return kvclient::ProcessProbeResult{true, false}; });
    App app;
    app.log = &log;
    app.api = &api;
    app.build_mode = c.build_mode;
    auto root = new_root_cmd(app);
    std::ostringstream out, err;
    root->set_io({nullptr, &out, &err});
    std::vector<std::string> args = {"version"};
    if (c.verbose) args.push_back("--verbosity");
    auto parsed = cmdline::parse_command_line(*root, args);
    // The levels are set in this hook, after the flags are parsed. Calling it directly tests that
    // step without running the version command.
    root->persistent_pre_run(*parsed.command, parsed.args);
    EXPECT_EQ(log.console_level(), c.console) << c.build_mode << c.verbose;
    EXPECT_EQ(log.file_level(), c.file) << c.build_mode << c.verbose;
  }
}

TEST(KvLog, RotationKeepsSevenTimeStampedBackups) {
  TempDir dir;
  auto path = dir.path() / "kavroctl.log";
  int64_t ms = 1700000000000;  // 2023-11-14T22:13:20.000Z
  // Captures ms by reference, so raising ms moves the clock of the file already built.
  auto clock = [&ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
  kvlog::RotatingFile file(path, 100, 7, clock);
  // With its newline an entry has 61 bytes. Two would make 122, over the limit of 100, so each
  // write after the first rotates.
  std::string entry(60, 'x');
  entry += "\n";
  file.write(entry);
  file.write(entry);  // would pass 100 bytes: the first moves to a backup
  auto names = backups(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "kavroctl-2023-11-14T22-13-20.000.log");
  EXPECT_EQ(read_all(path), entry);
  // Eight more rotations make nine backups in all, two more than are kept. Steps of 1001 ms give
  // each a name of its own: the second falls at 22.002 and the eighth at 28.008. The stamp is the
  // time of the rotation, not of the entry inside.
  for (int i = 1; i <= 8; ++i) {
    ms += 1001;
    file.write(entry);
  }
  names = backups(dir.path());
  ASSERT_EQ(names.size(), 7u);
  // The two oldest are gone, the newest is the last rotation.
  EXPECT_EQ(names.front(), "kavroctl-2023-11-14T22-13-22.002.log");
  EXPECT_EQ(names.back(), "kavroctl-2023-11-14T22-13-28.008.log");
  EXPECT_EQ(read_all(path), entry);
}

TEST(KvLog, AnExistingFullFileIsRotatedBeforeTheFirstEntry) {
  TempDir dir;
  auto path = dir.path() / "kavroctl.log";
  std::ofstream(path) << std::string(90, 'o');
  {
    // The 90 bytes already on disk count towards the limit: 90 + 6 = 96 still fits. The block
    // closes the file before its size is read.
    kvlog::RotatingFile file(path, 100, 7);
    file.write("short\n");  // 96 bytes: fits, appended
  }
  EXPECT_EQ(read_all(path).size(), 96u);
  EXPECT_TRUE(backups(dir.path()).empty());
  kvlog::RotatingFile file(path, 100, 7);
  // A new object again starts from the size on disk: 96 + 15 = 111 passes the limit, so the old
  // content moves away before this entry is written.
  file.write("a longer entry\n");
  EXPECT_EQ(read_all(path), "a longer entry\n");
  EXPECT_EQ(backups(dir.path()).size(), 1u);
}

TEST(KvLog, UnwritableFileLosesItsEntriesAndTheConsoleStillGetsThem) {
  TempDir dir;
  const auto blocker = dir.path() / "logs";
  std::ofstream(blocker) << "";  // a file where the logs folder belongs
  std::ostringstream console;
  kvlog::Logger::Options o;
  o.console = &console;
  o.file = blocker / "kavroctl.log";
  kvlog::Logger log(o);
  log.combined().error("lost in the file");
  log.file_info("kavroctl list pd");
  // The exact match also shows that the failing file adds no message of its own to the console.
  EXPECT_EQ(console.str(), "\33[31m[ERROR]\33[0m lost in the file\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
  EXPECT_EQ(read_all(blocker), "");

  // Once the folder can be made, the next entry is written; the lost ones stay lost.
  std::filesystem::remove(blocker);
  // The file is tried anew for each entry, so the same logger recovers without being rebuilt, but
  // entries are not held back for later.
  log.file_info("kavroctl list dg");
  const std::string text = read_all(o.file);
  EXPECT_NE(text.find("kavroctl list dg\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost in the file"), std::string::npos) << text;
  EXPECT_EQ(text.find("list pd"), std::string::npos) << text;
}

class UnwritableLogTest : public CtlTest {};

TEST_F(UnwritableLogTest, CommandEndsAsItWouldWithItsLog) {
  const auto logs = log_file().parent_path();
  // The parent must exist before a plain file can be put where the logs folder would go.
  std::filesystem::create_directories(logs.parent_path());
  std::ofstream(logs) << "";  // the logs folder cannot be made
  RunOutput r = run({"list", "pd", "--format", "json"});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "List physical drive failed: KAVRO service is not running\n");
  // The JSON record is compared in full, so a log warning mixed into the output would fail the
  // test.
  EXPECT_EQ(r.out,
            "{\n"
            "    \"ErrorCode\": 9,\n"
            "    \"ErrorMessage\": \"KAVRO service is not running\",\n"
            "    \"Result\": null\n"
            "}\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(logs));
}

}  // namespace
}  // namespace kavroctl::testing
