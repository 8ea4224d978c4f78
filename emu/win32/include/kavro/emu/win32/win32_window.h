// Windows, window classes and message queues on the emulated platform: the
// little a program needs for a hidden window that receives broadcasts.
//
// As on Windows, a window belongs to the thread that created it and every
// thread has its own message queue, which lives as long as the thread. Posted
// messages wait in the queue of the window's thread; a message sent from
// another thread waits until that thread's GetMessageW runs it, and the sender
// blocks until the window procedure has returned (a window destroyed, or a
// thread that ends, answers its waiting senders with 0). Windows never show
// and have no size or position here. Tests reach a window through windows().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/emu/win32/win32_errors.h"
#include "kavro/emu/win32/win32_types.h"

#ifndef CALLBACK
#define CALLBACK
#endif

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = WORD;
using HINSTANCE = void*;
using HMENU = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using WNDPROC = LRESULT(CALLBACK*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

#define WS_VISIBLE 0x10000000u

#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_POWERBROADCAST 0x0218u
#define WM_DEVICECHANGE 0x0219u

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// 0 for WM_QUIT, -1 on a failure, otherwise nonzero.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace kavro::emu::win32 {

// One live window as the emulated platform keeps it.
struct WindowInfo {
  HWND handle = nullptr;
  std::string class_name;  // UTF-8
  std::string title;       // UTF-8
  bool visible = false;
};

std::vector<WindowInfo> windows();
// Classes registered and not unregistered, by name (UTF-8).
std::vector<std::string> window_classes();

}  // namespace kavro::emu::win32
