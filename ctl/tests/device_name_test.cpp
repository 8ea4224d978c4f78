/*
 * Passes device names with invalid bytes to the commands that take them and checks that they fail
 * as usage errors without changing anything in the service.
 */
#include "service_cmd_test.h"

namespace kavroctl::testing {
namespace {

class DeviceNameCmd : public ServiceCmdTest {};

// The service cannot read a request whose text is not UTF-8; the tool says so
// before it asks, showing the bad bytes escaped.
TEST_F(DeviceNameCmd, NamesThatAreNotUtf8AreSyntaxErrorsShowingTheBadBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
  };
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The input holds one such byte, the message four
  // visible characters such as \xff.
  const std::vector<Case> cases = {
      {{"create", "pd", "nqn.a", "nqn.\xff"}, "Create physical drive failed: Invalid UTF-8 in device name: nqn.\\xff\n"},
      {{"create", "pd", "\xfe/dev/nvme0"}, "Create physical drive failed: Invalid UTF-8 in device name: \\xfe/dev/nvme0\n"},
      {{"replace", "pd", "0", "nqn.\xff"}, "Replace physical drive failed: Invalid UTF-8 in device name: nqn.\\xff\n"},
      {{"delete", "config", "sed", "nqn.\xff"}, "Delete config failed: Invalid UTF-8 in device name: nqn.\\xff\n"},
      {{"edit", "config", "sed", "nqn.\xff"}, "Edit config failed: Invalid UTF-8 in device name: nqn.\\xff\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = call(c.args, "key\n");
    EXPECT_EQ(r.code, 3) << c.args[0];
    EXPECT_EQ(first_line(r.err), c.status_line);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    // The edit row would normally ask for a key; no prompt may appear, so the name is checked
    // first.
    EXPECT_EQ(r.out.find("Enter Key"), std::string::npos);
  }
  EXPECT_EQ(service_.change_calls(), 0u);

  RunOutput json = call({"create", "pd", "nqn.\xff", "--format", "json"});
  EXPECT_EQ(json.code, 3);
  // JSON escapes the backslash again, so the output has two before xff, and the C++ literal needs
  // four.
  EXPECT_EQ(json.out,
            "{\n"
            "    \"ErrorCode\": 3,\n"
            "    \"ErrorMessage\": \"Invalid UTF-8 in device name: nqn.\\\\xff\",\n"
            "    \"Result\": null\n"
            "}\n");
}

}  // namespace
}  // namespace kavroctl::testing
