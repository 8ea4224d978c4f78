// Windows and message queues of the emulated platform: a window lives on the
// thread that made it, posted messages wait in that thread's queue, a message
// sent from elsewhere runs on that thread while the sender waits, and a thread
// that ends takes its windows with it.
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/emu/win32/win32.h"
#include "kavro/emu/win32/win32_service.h"
#include "kavro/emu/win32/win32_window.h"

namespace kavro::emu::win32 {
namespace {

struct Seen {
  std::thread::id thread;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<Seen> g_seen;
std::mutex g_seen_mutex;

LRESULT CALLBACK recording_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    std::scoped_lock lock(g_seen_mutex);
    g_seen.push_back({std::this_thread::get_id(), message, wparam, lparam});
  }
  if (message == WM_DESTROY) PostQuitMessage(7);
  if (message == 0x0400) return static_cast<LRESULT>(wparam * 2);  // an answer for the sender
  return DefWindowProcW(window, message, wparam, lparam);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::scoped_lock lock(g_seen_mutex);
    g_seen.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = recording_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"EmuTestWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  void TearDown() override { UnregisterClassW(u"EmuTestWindow", nullptr); }

  std::vector<Seen> seen() {
    std::scoped_lock lock(g_seen_mutex);
    return g_seen;
  }
};

TEST_F(WindowTest, MessagesRunOnTheWindowsThreadUntilTheQuitMessage) {
  std::promise<HWND> created;
  std::thread::id loop_thread;
  int quit_code = -1;
  int dispatched = 0;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    HWND w = CreateWindowExW(0, u"EmuTestWindow", u"title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    created.set_value(w);
    MSG msg{};
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      ++dispatched;
    }
    if (r == 0) quit_code = static_cast<int>(msg.wParam);
  });
  HWND window = created.get_future().get();
  ASSERT_NE(window, nullptr);
  auto listed = windows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].handle, window);
  EXPECT_EQ(listed[0].class_name, "EmuTestWindow");
  EXPECT_EQ(listed[0].title, "title");
  EXPECT_FALSE(listed[0].visible);

  // The sender's call returns the procedure's answer; posted messages run in order.
  EXPECT_EQ(SendMessageW(window, 0x0400, 21, 0), 42);
  ASSERT_TRUE(PostMessageW(window, 0x0401, 1, 10));
  ASSERT_TRUE(PostMessageW(window, 0x0402, 2, 20));
  // Only the window's own thread may destroy it.
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));  // destroys it, which quits the loop
  loop.join();

  auto got = seen();
  ASSERT_EQ(got.size(), 5u);
  const UINT order[] = {0x0400, 0x0401, 0x0402, WM_CLOSE, WM_DESTROY};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, order[i]) << i;
    EXPECT_EQ(got[i].thread, loop_thread) << i;
  }
  EXPECT_EQ(got[1].lparam, 10);
  EXPECT_EQ(got[2].wparam, 2u);
  EXPECT_EQ(dispatched, 3);  // the sent message is not one the loop sees
  EXPECT_EQ(quit_code, 7);
  EXPECT_TRUE(windows().empty());
  EXPECT_FALSE(PostMessageW(window, 0x0401, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageW(window, 0x0400, 1, 0), 0);
}

TEST_F(WindowTest, QuitPostedToTheWindowEndsItsThreadsLoop) {
  std::promise<HWND> created;
  BOOL last = -2;
  std::thread loop([&] {
    created.set_value(CreateWindowExW(0, u"EmuTestWindow", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
    MSG msg{};
    while ((last = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
  });
  HWND window = created.get_future().get();
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));
  loop.join();
  EXPECT_EQ(last, 0);
  // The thread ended without destroying its window: the window went with it.
  EXPECT_TRUE(windows().empty());
  EXPECT_TRUE(seen().empty());
}

TEST_F(WindowTest, ClassRules) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = recording_proc;
  wc.lpszClassName = u"EmuTestWindow";
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  wc.lpszClassName = u"";
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  HWND w = CreateWindowExW(0, u"EmuTestWindow", nullptr, WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(windows().at(0).visible);
  EXPECT_FALSE(UnregisterClassW(u"EmuTestWindow", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  // On the window's own thread a send is a plain call.
  EXPECT_EQ(SendMessageW(w, 0x0400, 5, 0), 10);
  EXPECT_TRUE(DestroyWindow(w));
  // The quit message WM_DESTROY posted waits in this thread's queue.
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_TRUE(UnregisterClassW(u"EmuTestWindow", nullptr));
  EXPECT_FALSE(UnregisterClassW(u"EmuTestWindow", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_EQ(window_classes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro::emu::win32
