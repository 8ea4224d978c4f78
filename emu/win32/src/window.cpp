// Windows, window classes and per-thread message queues on the emulated platform.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "handles.h"
#include "kavro/emu/win32/win32_window.h"

namespace kavro::emu::win32 {

namespace {

// A message sent from another thread, waiting for the window's thread.
struct Sent {
  MSG msg{};
  // Stays 0 unless GetMessageW stores the procedure's answer, so a sender whose window vanished
  // gets 0.
  LRESULT result = 0;
  // Set under the state's mutex. The sender sleeps until this is true, so whoever takes an entry
  // off a queue must set it and notify.
  bool done = false;
};

// A thread and its windows share one queue; comparing the pointers tells whether a window belongs
// to the calling thread.
struct Queue {
  std::deque<MSG> posted;
  // Shared with the sender, which still reads the result after the entry has left this deque.
  std::deque<std::shared_ptr<Sent>> sent;
};

struct Window {
  std::shared_ptr<Queue> queue;
  std::thread::id owner;
  WNDPROC proc = nullptr;
  std::u16string class_name;
  std::u16string title;
  bool visible = false;
};

// The one mutex also guards the contents of every queue. Window procedures run with it released,
// because they may call back into functions here that lock it again.
struct State {
  std::mutex mutex;
  // Every change of a queue and every answered sent message.
  std::condition_variable changed;
  std::map<std::u16string, WNDPROC> classes;
  std::map<HWND, Window> windows;
  // Handles run 0x10010, 0x10020 and so on without reuse, so a stale handle does not come to name
  // a newer window.
  std::uintptr_t next_window = 0x10010;
  ATOM next_atom = 0xC000;
};

// Never destroyed: threads may end after the static objects are gone.
State& state() {
  static State* s = new State;
  return *s;
}

// Answers the waiting senders of `queue` whose message is for `window` (every
// one when `window` is null) with 0. Caller holds the state's lock.
void release_senders(State& s, Queue& queue, HWND window) {
  // Erasing yields the next entry, so the iterator is advanced by hand only past entries that are
  // kept: for window A, a queue of A, B, A becomes B.
  for (auto it = queue.sent.begin(); it != queue.sent.end();) {
    if (window && (*it)->msg.hwnd != window) {
      ++it;
      continue;
    }
    (*it)->done = true;
    it = queue.sent.erase(it);
  }
  // Senders and message loops wait on the same condition, so waking just one could pick a thread
  // that still has nothing to do.
  s.changed.notify_all();
}

// The calling thread's queue. When the thread ends, its windows go with it and
// whoever still waits on them is answered.
struct ThreadQueue {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  ~ThreadQueue() {
    auto& s = state();
    // Both steps share one lock: once the windows are erased no new sender can find this queue, so
    // answering the present ones leaves nobody waiting in it.
    std::scoped_lock lock(s.mutex);
    for (auto it = s.windows.begin(); it != s.windows.end();)
      it = it->second.queue == queue ? s.windows.erase(it) : std::next(it);
    release_senders(s, *queue, nullptr);
  }
};

std::shared_ptr<Queue> own_queue() {
  // Built on the thread's first call, which also sets up the cleanup at the thread's end.
  thread_local ThreadQueue q;
  return q.queue;
}

// The window's procedure and owner; false (and the last error) when there is no such window.
bool find_window(State& s, HWND window, Window* out) {
  // The caller holds the state's lock. The entry is copied out so that its procedure and queue
  // stay usable after unlocking, even if the window is erased meanwhile.
  auto it = s.windows.find(window);
  if (it == s.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *out = it->second;
  return true;
}

// A null window accepts every message, and bounds of 0 and 0 accept every number. Otherwise both
// bounds are included: 0x10 to 0x20 takes 0x20 but not 0x21.
bool matches(const MSG& m, HWND window, UINT min, UINT max) {
  if (window && m.hwnd != window) return false;
  if ((min || max) && (m.message < min || m.message > max)) return false;
  return true;
}

}  // namespace

std::vector<WindowInfo> windows() {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  std::vector<WindowInfo> out;
  // The map is ordered by handle and handles grow, so the list comes out in order of creation.
  for (const auto& [handle, w] : s.windows) out.push_back({handle, to_utf8(w.class_name), to_utf8(w.title), w.visible});
  return out;
}

std::vector<std::string> window_classes() {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& [name, proc] : s.classes) out.push_back(to_utf8(name));
  return out;
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
  if (api_fault("RegisterClassExW")) return 0;
  if (!window_class || window_class->cbSize != sizeof(WNDCLASSEXW) || !window_class->lpfnWndProc ||
      !window_class->lpszClassName || !*window_class->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  // When the name is taken, emplace leaves the old entry alone and the first procedure stays in
  // force.
  if (!s.classes.emplace(window_class->lpszClassName, window_class->lpfnWndProc).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return s.next_atom++;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE /*instance*/) {
  if (!class_name) return fail_with(ERROR_INVALID_PARAMETER);
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  auto it = s.classes.find(class_name);
  if (it == s.classes.end()) return fail_with(ERROR_CLASS_DOES_NOT_EXIST);
  // The scan and the erase share one lock, so no other thread can create a window of this class
  // between them.
  for (const auto& [handle, w] : s.windows)
    if (w.class_name == it->first) return fail_with(ERROR_CLASS_HAS_WINDOWS);
  s.classes.erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD /*ex_style*/, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int /*x*/, int /*y*/,
                     int /*width*/, int /*height*/, HWND parent, HMENU /*menu*/, HINSTANCE /*instance*/,
                     LPVOID /*param*/) {
  if (api_fault("CreateWindowExW")) return nullptr;
  if (!class_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Ties the window to the calling thread: messages posted or sent to it from elsewhere wait in
  // this queue until that thread fetches them.
  auto queue = own_queue();
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  if (parent && !s.windows.count(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto cls = s.classes.find(class_name);
  if (cls == s.classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  Window w;
  w.queue = queue;
  w.owner = std::this_thread::get_id();
  w.proc = cls->second;
  w.class_name = cls->first;
  w.title = window_name ? std::u16string(window_name) : std::u16string();
  w.visible = (style & WS_VISIBLE) != 0;
  auto handle = reinterpret_cast<HWND>(s.next_window);
  s.next_window += 0x10;
  s.windows.emplace(handle, std::move(w));
  return handle;
}

BOOL DestroyWindow(HWND window) {
  auto& s = state();
  Window w;
  {
    std::scoped_lock lock(s.mutex);
    if (!find_window(s, window, &w)) return FALSE;
    // Only the thread that created a window may destroy it.
    if (w.owner != std::this_thread::get_id()) return fail_with(ERROR_ACCESS_DENIED);
  }
  // The window is still registered here, so its procedure can use the handle while handling
  // WM_DESTROY.
  w.proc(window, WM_DESTROY, 0, 0);
  std::scoped_lock lock(s.mutex);
  // Erased before the queue is emptied: after this nothing more can be addressed to the window, so
  // one pass over posted and sent messages is enough.
  s.windows.erase(window);
  auto& posted = w.queue->posted;
  for (auto it = posted.begin(); it != posted.end();) it = it->hwnd == window ? posted.erase(it) : std::next(it);
  release_senders(s, *w.queue, window);
  return TRUE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM /*wparam*/, LPARAM /*lparam*/) {
  // A procedure that wants to keep its window open must handle WM_CLOSE itself and not pass it on
  // to here.
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max) {
  // Failure is -1, which also counts as true, so a message loop has to test for it apart from the
  // 0 of WM_QUIT.
  if (!msg) return -1;
  auto queue = own_queue();
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (window) {
    auto it = s.windows.find(window);
    if (it == s.windows.end() || it->second.queue != queue) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  for (;;) {
    // Messages sent from other threads run first, inside the wait, as on Windows.
    if (!queue->sent.empty()) {
      auto sent = queue->sent.front();
      // Taken off before the lock is released, so a GetMessageW called inside the procedure does
      // not run the same message again.
      queue->sent.pop_front();
      auto it = s.windows.find(sent->msg.hwnd);
      if (it != s.windows.end()) {
        WNDPROC proc = it->second.proc;
        lock.unlock();
        LRESULT result = proc(sent->msg.hwnd, sent->msg.message, sent->msg.wParam, sent->msg.lParam);
        lock.lock();
        sent->result = result;
      }
      sent->done = true;
      s.changed.notify_all();
      // Starts over because the procedure ran unlocked and may have changed the queues; further
      // sent messages still go before posted ones.
      continue;
    }
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
      // Messages that do not match keep their place for a later call with another filter.
      if (!matches(*it, window, filter_min, filter_max)) continue;
      *msg = *it;
      queue->posted.erase(it);
      return msg->message == WM_QUIT ? 0 : 1;
    }
    // Any queue's change wakes this thread, so the loop looks at its own queue again and may go
    // back to sleep.
    s.changed.wait(lock);
  }
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  auto& s = state();
  Window w;
  {
    std::scoped_lock lock(s.mutex);
    // The window may have been destroyed between fetching the message and dispatching it.
    if (!find_window(s, msg->hwnd, &w)) return 0;
  }
  return w.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // No window: the calling thread's own queue.
  auto queue = window ? nullptr : own_queue();
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  if (window) {
    Window w;
    if (!find_window(s, window, &w)) return FALSE;
    queue = w.queue;
  }
  queue->posted.push_back(MSG{window, message, wparam, lparam, 0, {0, 0}});
  s.changed.notify_all();
  return TRUE;
}

// Goes to the back of the queue, behind messages posted earlier; the exit code travels in wParam.
void PostQuitMessage(int exit_code) { PostMessageW(nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0); }

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  Window w;
  if (!find_window(s, window, &w)) return 0;
  // A window of the calling thread is called directly: queued, the message would wait for the very
  // thread that is waiting here.
  if (w.owner == std::this_thread::get_id()) {
    lock.unlock();
    return w.proc(window, message, wparam, lparam);
  }
  auto sent = std::make_shared<Sent>();
  sent->msg = MSG{window, message, wparam, lparam, 0, {0, 0}};
  w.queue->sent.push_back(sent);
  s.changed.notify_all();
  // Ends when the owner handles the message in GetMessageW, destroys the window or ends its
  // thread.
  s.changed.wait(lock, [&] { return sent->done; });
  return sent->result;
}
