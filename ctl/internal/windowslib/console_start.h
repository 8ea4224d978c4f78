// Whether the program was started from the desktop shell rather than from a
// console. Windows gives a console program that the desktop starts a console
// of its own, which no other process shares; one started from a console window
// shares that console with the window's shell. So a console holding this
// process alone means a start from the desktop. A console that cannot be asked
// counts as a console start.
#pragma once

namespace kavroctl::windowslib {

bool started_from_desktop();

}  // namespace kavroctl::windowslib
