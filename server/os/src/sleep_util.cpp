/*
 * Blocks the calling thread through Win32 Sleep, which takes milliseconds, so 2 seconds become
 * 2000.
 */
#include "kavro/os/sleep_util.h"

#include "kavro/os/win.h"

namespace kavro::os {

void sleep_sec(int seconds) { Sleep(static_cast<DWORD>(seconds) * 1000u); }
void sleep_ms(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace kavro::os
