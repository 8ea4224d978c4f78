// How the emulated host started the running program. Programs start as from a
// console window: their console is shared with the shell that opened it. The
// desktop shell starts a console program with a console of its own, and
// start_from_desktop() runs a program that way: for as long as it runs, the
// console holds no process but this one. Process-wide; the console is given
// back when the program returns.
#pragma once

#include <functional>

namespace kavro::emu::win32 {

int start_from_desktop(const std::function<int()>& program);

}  // namespace kavro::emu::win32
