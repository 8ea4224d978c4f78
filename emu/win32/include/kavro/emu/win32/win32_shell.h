// Shell folders of the emulated platform.
//
// The Program Files folder is the environment variable ProgramFiles, or
// $HOME/.kavro/ProgramFiles when it is not set (a folder a user without root can
// write). The product is taken as installed there: its folders under
// "Stellamarch" are created on first use, and what the installer lays down
// (the install image staged by the build: bin/kavro_server, l10n/en-us.json,
// the LED configuration files) is put in place then, keeping files that exist.
#pragma once

#include "kavro/emu/win32/win32_types.h"

#define CSIDL_PROGRAM_FILES 0x26

BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
