#include "kavro/emu/win32/emulated_programs.h"

#include <gtest/gtest.h>

#include <string>

#include "kavro/emu/win32/win32.h"

using kavro::emu::win32::EmulatedPrograms;
using kavro::emu::win32::ProgramResult;

namespace {

// Starts the command line with standard output on a pipe, as the platform
// layer's command runner does, and reads the pipe to its end.
bool run_line(const std::string& line, std::string* out, DWORD* code) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return false;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  std::string buf = line;
  if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(rd);
    CloseHandle(wr);
    return false;
  }
  CloseHandle(wr);
  out->clear();
  char piece[64];
  DWORD n = 0;
  while (ReadFile(rd, piece, sizeof(piece), &n, nullptr) && n > 0) out->append(piece, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return true;
}

}  // namespace

TEST(EmuPrograms, RegisteredProgramAnswersInsteadOfStarting) {
  auto& programs = EmulatedPrograms::instance();
  programs.clear_runs();
  programs.set("kavro-emu-tool", [](const std::vector<std::string>& argv) {
    return ProgramResult{"args " + std::to_string(argv.size() - 1) + ": " + argv.back() + "\n", 3};
  });
  std::string out;
  DWORD code = 0;
  // The command line is split as the real program would see it; the folder and
  // ".exe" do not matter for the lookup.
  ASSERT_TRUE(run_line("\"C:\\tools\\KAVRO-EMU-TOOL.exe\" status \"two words\"", &out, &code));
  EXPECT_EQ(out, "args 2: two words\n");
  EXPECT_EQ(code, 3u);
  ASSERT_EQ(programs.runs().size(), 1u);
  EXPECT_EQ(programs.runs()[0], (std::vector<std::string>{"C:\\tools\\KAVRO-EMU-TOOL.exe", "status", "two words"}));

  // Removed again: the name is looked up on the host, where no such program exists.
  programs.set("kavro-emu-tool", nullptr);
  EXPECT_FALSE(programs.has("kavro-emu-tool"));
  EXPECT_FALSE(run_line("kavro-emu-tool status", &out, &code));
  EXPECT_EQ(programs.runs().size(), 1u);
}
