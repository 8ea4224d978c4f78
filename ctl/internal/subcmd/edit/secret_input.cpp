/*
 * Reads one line, with the terminal's echo switched off when the input is the process's own
 * standard input. EchoOff saves the terminal mode and its destructor puts it back, so the echo
 * returns on every way out of the scope.
 */
#include "internal/subcmd/edit/secret_input.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace kavroctl::subcmd {

namespace {

// Turns the terminal's echo off for its lifetime.
class EchoOff {
 public:
  EchoOff() {
#ifdef _WIN32
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    // If the input is no console, GetConsoleMode fails and active_ stays false, so the destructor
    // leaves the mode alone.
    if (GetConsoleMode(handle_, &mode_)) active_ = SetConsoleMode(handle_, mode_ & ~ENABLE_ECHO_INPUT) != 0;
#else
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      // Works on a copy; saved_ must keep the original mode for the destructor.
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
#endif
  }
  ~EchoOff() {
    if (!active_) return;
#ifdef _WIN32
    SetConsoleMode(handle_, mode_);
#else
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
#endif
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
#ifdef _WIN32
  HANDLE handle_ = nullptr;
  DWORD mode_ = 0;
#else
  termios saved_{};
#endif
};

}  // namespace

bool read_secret_line(cmdline::Command& cmd, std::string& line) {
  std::istream& in = cmd.in();
  // Any other stream is not the terminal that EchoOff would change, so it is read directly.
  if (&in != &std::cin) return static_cast<bool>(std::getline(in, line));
  bool ok = false;
  bool hidden = false;
  {
    EchoOff quiet;
    hidden = quiet.active();
    ok = static_cast<bool>(std::getline(in, line));
  }
  // The user's Enter was not shown either.
  if (hidden) cmd.out() << "\n";
  if (ok && !line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

}  // namespace kavroctl::subcmd
