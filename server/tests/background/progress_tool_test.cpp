// The administrator's view of a running initialisation: kavroctl (list dg,
// describe dg) against the service shows the progress the engine publishes,
// moving from one held position to the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bg_rig.h"
#include "main/kavroctl_main.h"

namespace kavro::bg_testing {
namespace {

std::string kavroctl(BgRig& rig, std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  kavroctl::RunOptions options;
  options.io = {&in, &out, &err};
  options.probe = [] { return kavroctl::kvclient::ProcessProbeResult{true, true}; };
  const char* program_files = std::getenv("ProgramFiles");  // the fixture's own root
  options.host_root = std::string(program_files ? program_files : ".") + "/host";
  options.dot_pacer = [] { return nullptr; };
  options.sleep = [](std::chrono::seconds) {};
  std::vector<std::string> argv = {"kavroctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--daemon-port");
  argv.push_back(std::to_string(rig.fixture().server().port()));
  const int code = kavroctl::run_kavroctl(argv, options);
  EXPECT_EQ(code, 0) << err.str();
  return out.str();
}

TEST(InitProgress, KavroctlShowsItMoving) {
  BgRig rig(4);
  ASSERT_TRUE(rig.add_pds(4));
  // The RAID10's resync writes PD3 (pair 0's second copy); it waits at member
  // block 4096 and then at 8192 of 16384: 25% and 50% of the half-sector end.
  rig.hold_write(3, 4096);
  rig.hold_write(3, 8192);
  auto target = rig.controller(3);
  const int dg = rig.create_group(kvapi::DGM_RAID10, {0, 1, 2, 3}, kvapi::DGIT_BACKGROUND);
  ASSERT_GE(dg, 0);
  const std::string id = std::to_string(dg);

  // The service's position moves only on a worker pass, so the tool, run
  // after the held write is let go, still shows the position of the hold;
  // a held write would stall any relaunch until the drive's time-out.
  struct Stop {
    std::uint64_t block;
    const char* shown;
  };
  for (const Stop& stop : {Stop{4096, "25.00%"}, Stop{8192, "50.00%"}}) {
    ASSERT_TRUE(BgRig::await([&] { return target->outstanding() > 0; })) << "the resync never reached " << stop.shown;
    ASSERT_TRUE(rig.pass_until([&] { return rig.describe_group(dg).sync_cur_pos() == stop.block * 4; }));
    EXPECT_EQ(target->release_held(), 1);
    const std::string described = kavroctl(rig, {"describe", "dg", id});
    const std::string listed = kavroctl(rig, {"list", "dg"});
    EXPECT_NE(described.find(stop.shown), std::string::npos) << described;
    EXPECT_NE(listed.find(stop.shown), std::string::npos) << listed;
  }
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL));
  EXPECT_EQ(kavroctl(rig, {"list", "dg"}).find('%'), std::string::npos) << kavroctl(rig, {"list", "dg"});
}

}  // namespace
}  // namespace kavro::bg_testing
