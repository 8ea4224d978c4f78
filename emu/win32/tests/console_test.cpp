/*
 * Checks the count and ids that GetConsoleProcessList reports for a shared console, for a console
 * of the program's own and for a short list, and how it fails on bad arguments or an injected
 * fault.
 */
#include "kavro/emu/win32/emulated_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kavro/emu/win32/api_faults.h"
#include "kavro/emu/win32/win32.h"

using kavro::emu::win32::ApiFaults;
using kavro::emu::win32::start_from_desktop;

namespace {

// The expected ids are host pids, so the parent in the shared console is simply getppid.
const DWORD SELF = static_cast<DWORD>(::getpid());

TEST(EmulatedConsole, AProgramStartedFromAConsoleSharesItWithTheShell) {
  DWORD ids[4] = {0, 0, 0, 0};
  ASSERT_EQ(GetConsoleProcessList(ids, 4), 2u);
  EXPECT_EQ(ids[0], SELF);
  EXPECT_EQ(ids[1], static_cast<DWORD>(::getppid()));
}

TEST(EmulatedConsole, TheDesktopGivesAProgramAConsoleOfItsOwnUntilItReturns) {
  DWORD seen = 0;
  DWORD first = 0;
  int code = start_from_desktop([&] {
    DWORD ids[4] = {0, 0, 0, 0};
    seen = GetConsoleProcessList(ids, 4);
    first = ids[0];
    return 7;
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(first, SELF);
  DWORD ids[4];
  // Back to two: the program's own console lasted only as long as the callback.
  EXPECT_EQ(GetConsoleProcessList(ids, 4), 2u);
}

TEST(EmulatedConsole, AShortListGetsTheCountAndNoIds) {
  // A marker value: if it survives the call, nothing was written to the short list.
  DWORD ids[1] = {12345};
  EXPECT_EQ(GetConsoleProcessList(ids, 1), 2u);
  EXPECT_EQ(ids[0], 12345u);
}

TEST(EmulatedConsole, NoListOrAnInjectedFaultFails) {
  SetLastError(0);
  EXPECT_EQ(GetConsoleProcessList(nullptr, 4), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD ids[2];
  EXPECT_EQ(GetConsoleProcessList(ids, 0), 0u);

  // Applies to the next call only, so the one after it succeeds again.
  ApiFaults::instance().fail("GetConsoleProcessList", ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetConsoleProcessList(ids, 2), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetConsoleProcessList(ids, 2), 2u);  // one failure only
  ApiFaults::instance().clear();
}

}  // namespace
