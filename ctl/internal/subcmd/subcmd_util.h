// Small builders shared by the verb folders.
#pragma once

#include "internal/app/app.h"
#include "internal/cmdline/command.h"
#include "pkg/common/parsed.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavroctl::subcmd {

// Sizes the service counts in: blocks of 4 KiB and sectors of 512 bytes.
inline constexpr uint64_t BLOCK_SIZE = 4096;
inline constexpr uint64_t SECTOR_SIZE = 512;
// Ids 0..3 are the service's groups; 4 names the md groups the tool keeps itself.
inline constexpr int32_t MAX_SERVICE_DG_ID = 3;

// The service's API stub of the tool's client.
::kvapi::KavroAPI::Stub& api(App& app);
// The md configuration read under the md lock.
common::Parsed<::kvapi::MDConfig> load_md(App& app);

struct CmdText {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
};

// A verb; with `check` its pre-run hook is the service check.
std::unique_ptr<cmdline::Command> make_verb(App& app, const CmdText& text, bool check);
// A noun whose body is not in this build: it reports code 12 "not implemented".
std::unique_ptr<cmdline::Command> make_noun(const CmdText& text);

}  // namespace kavroctl::subcmd
