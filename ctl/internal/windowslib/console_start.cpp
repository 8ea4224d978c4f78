#include "internal/windowslib/console_start.h"

#include "internal/windowslib/win_platform.h"

namespace kavroctl::windowslib {

bool started_from_desktop() {
  // Two places are enough to tell one process from more than one.
  DWORD ids[2] = {0, 0};
  return GetConsoleProcessList(ids, 2) == 1;
}

}  // namespace kavroctl::windowslib
