// The processes attached to the calling process's console. A console program
// started from a console window shares that window's console with its shell;
// one the desktop shell starts gets a console made for it alone, so it is the
// only process the list holds (see emulated_console.h).
#pragma once

#include "kavro/emu/win32/win32_types.h"

// Fills up to `count` process ids and returns how many processes the console
// has; when that is more than `count` nothing is filled. 0 with the last error
// set on failure (a null list or a zero count).
DWORD GetConsoleProcessList(LPDWORD process_list, DWORD count);
