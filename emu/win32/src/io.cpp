// DeviceIoControl, ReadFile, WriteFile and overlapped completion.
//
// Requests on device handles go through the registry slot: logged, matched
// against the failure rules, then run on the device. Files and pipes complete at
// once.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "handles.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu::win32 {

namespace {

using Slot = DeviceRegistry::Slot;

// Carries device, file and pipe I/O from the Win32 calls to the emulated devices and real
// descriptors. Each device call packs its arguments into a Request, and dispatch logs it on the
// slot, picks a failure rule, then fails it, holds it at a gate or runs it. Plain files and pipes
// bypass the slot and go through file_io. Completion is published in the OVERLAPPED itself:
// Internal holds STATUS_PENDING until complete_overlapped stores the final error, and
// GetOverlappedResult waits for that change. The slot's mutex guards its log and rules and is
// released before the device runs.
struct Outcome {
  DWORD error = 0;
  DWORD bytes = 0;
};

// Joins the two 32-bit halves: OffsetHigh 1 and Offset 0x10 give 0x100000010. The cast comes first
// because shifting a 32-bit DWORD by 32 is undefined.
std::uint64_t overlapped_offset(const OVERLAPPED* ov) {
  return (static_cast<std::uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
}

void complete_overlapped(DeviceObject* dev, LPOVERLAPPED ov, Outcome o) {
  if (ov) {
    // The byte count goes in before Internal, since a poller that sees Internal leave
    // STATUS_PENDING reads InternalHigh straight away.
    std::atomic_ref<ULONG_PTR>(ov->InternalHigh).store(o.bytes);
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(o.error);
    if (ov->hEvent) {
      if (auto ev = get_as<EventObject>(ov->hEvent)) ev->set();
    }
  }
  if (dev) {
    // Taking the mutex before notifying closes the gap in which a waiter has tested Internal but
    // not yet gone to sleep, which would lose the wakeup.
    std::scoped_lock lock(dev->mu);
    dev->done.notify_all();
  }
}

BOOL finish_now(LPOVERLAPPED ov, DeviceObject* dev, Outcome o, LPDWORD returned) {
  complete_overlapped(dev, ov, o);
  if (o.error != 0) return fail_with(o.error);
  if (returned) *returned = o.bytes;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool rule_matches(const FaultRule& r, const char* kind, DWORD code) {
  if (r.kind && *r.kind != kind) return false;
  // A rule that names a code can match only an ioctl; reads, writes and flushes carry code 0 and
  // are passed over even by a rule for code 0.
  if (r.code && (std::strcmp(kind, "ioctl") != 0 || *r.code != code)) return false;
  return true;
}

// Holds borrowed pointers, so a held request needs the caller's buffers to stay valid until it
// completes.
struct Request {
  const char* kind;
  DWORD code;
  const void* in;
  DWORD in_size;
  void* out;
  DWORD out_size;
  std::uint64_t offset;
  bool write_through = false;
};

Outcome run_on_device(const std::shared_ptr<Slot>& slot, const Request& r) {
  Outcome o;
  auto& dev = *slot->entry.device;
  if (std::strcmp(r.kind, "ioctl") == 0) {
    o.error = dev.ioctl(r.code, r.in, r.in_size, r.out, r.out_size, &o.bytes);
  } else if (std::strcmp(r.kind, "read") == 0) {
    o.error = dev.read(r.offset, r.out, r.out_size, &o.bytes);
  } else if (std::strcmp(r.kind, "flush") == 0) {
    o.error = dev.flush();
  } else if (r.write_through) {
    o.error = dev.write_through(r.offset, r.in, r.in_size, &o.bytes);
  } else {
    o.error = dev.write(r.offset, r.in, r.in_size, &o.bytes);
  }
  return o;
}

// `index` counts every request the device ever logged: the entry may have left
// the log (dropped as old, or cleared) by the time the request completes.
void set_result(const std::shared_ptr<Slot>& slot, std::uint64_t index, DWORD result) {
  std::scoped_lock lock(slot->mu);
  // With 5 entries dropped and index 8, the entry sits at position 3; an index below 5 has left
  // the log and its result is discarded.
  if (index >= slot->ops_dropped && index - slot->ops_dropped < slot->ops.size())
    slot->ops[index - slot->ops_dropped].result = result;
}

BOOL dispatch(HANDLE handle, const std::shared_ptr<DeviceObject>& dev, const Request& r, LPDWORD returned,
              LPOVERLAPPED ov) {
  auto slot = dev->slot;
  if (ov) std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_PENDING);
  std::uint64_t index = 0;
  std::optional<Slot::Rule> hit;
  {
    std::scoped_lock lock(slot->mu);
    if (slot->removed) return fail_with(ERROR_DEVICE_NOT_CONNECTED);
    DeviceOp op;
    op.kind = r.kind;
    op.code = r.code;
    // A write's payload is not kept: a disk's log would hold every byte ever
    // written to it. Its size is.
    if (std::strcmp(r.kind, "write") == 0) op.in_size = r.in_size;
    else if (r.in && r.in_size) op.in.assign(static_cast<const BYTE*>(r.in), static_cast<const BYTE*>(r.in) + r.in_size);
    op.out_size = r.out_size;
    op.offset = r.offset;
    op.write_through = r.write_through;
    // Taken before the push, so 5 dropped and 3 kept entries give index 8, which stays right when
    // the pop below raises ops_dropped.
    index = slot->ops_dropped + slot->ops.size();
    slot->ops.push_back(std::move(op));
    if (slot->ops.size() > DeviceRegistry::LOG_LIMIT) {
      slot->ops.pop_front();
      ++slot->ops_dropped;
    }
    for (auto& rule : slot->rules) {
      if (!rule_matches(rule.rule, r.kind, r.code)) continue;
      // Rules are tried in order and the first that fires wins. A negative count never runs out.
      // With skip 2 and count 1 the first two matches pass (seen 0 and 1), the third fires, and
      // later ones fall through to the next rule.
      if (rule.rule.count >= 0 && rule.hits >= rule.rule.count) continue;
      if (rule.seen++ < rule.rule.skip) continue;
      ++rule.hits;
      hit = rule;
      break;
    }
  }
  (void)handle;

  if (hit && hit->rule.action == FaultRule::Action::FAIL) {
    set_result(slot, index, hit->rule.error);
    return finish_now(nullptr, dev.get(), Outcome{hit->rule.error, 0}, returned);
  }

  if (hit && hit->rule.action == FaultRule::Action::PEND) {
    DWORD forced = hit->rule.error;
    set_result(slot, index, ERROR_IO_PENDING);
    // The request is captured by value and the slot by shared pointer, because the work may run
    // after dispatch has returned. A nonzero forced error replaces the device call.
    auto work = [slot, r, forced, index]() {
      Outcome o = forced ? Outcome{forced, 0} : run_on_device(slot, r);
      set_result(slot, index, o.error);
      return o;
    };
    if (ov && dev->overlapped) {
      hit->gate->hold([work, dev, ov]() { complete_overlapped(dev.get(), ov, work()); });
      return fail_with(ERROR_IO_PENDING);
    }
    // A handle without overlapped I/O blocks its caller until the test releases it.
    EventObject done;
    Outcome o;
    hit->gate->hold([&]() {
      o = work();
      done.set();
    });
    done.wait(INFINITE);
    return finish_now(ov, dev.get(), o, returned);
  }

  Outcome o = run_on_device(slot, r);
  set_result(slot, index, o.error);
  // Only a successful read or write without an OVERLAPPED moves the handle's position: 100 bytes
  // read at 512 leave it at 612.
  if (o.error == 0 && !ov && (std::strcmp(r.kind, "read") == 0 || std::strcmp(r.kind, "write") == 0))
    dev->position = r.offset + o.bytes;
  return finish_now(ov, dev.get(), o, returned);
}

BOOL file_io(const std::shared_ptr<FileObject>& f, bool write, void* buffer, DWORD size, LPDWORD done,
             LPOVERLAPPED ov) {
  ssize_t n = 0;
  for (;;) {
    // Positioned calls leave the descriptor's own offset alone; a pipe has none, so it ignores the
    // OVERLAPPED offset.
    if (ov && !f->pipe) {
      n = write ? ::pwrite(f->fd, buffer, size, static_cast<off_t>(overlapped_offset(ov)))
                : ::pread(f->fd, buffer, size, static_cast<off_t>(overlapped_offset(ov)));
    } else {
      n = write ? ::write(f->fd, buffer, size) : ::read(f->fd, buffer, size);
    }
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    DWORD e = errno_to_win32(errno);
    if (ov) complete_overlapped(nullptr, ov, Outcome{e, 0});
    return fail_with(e);
  }
  // A zero-byte read request on a pipe also returns 0, so size is checked to keep it from looking
  // like a closed pipe. On a plain file 0 bytes is the end and succeeds.
  if (!write && n == 0 && f->pipe && size > 0) {
    // Every writer has closed its end: Windows reports a broken pipe.
    if (done) *done = 0;
    return fail_with(ERROR_BROKEN_PIPE);
  }
  return finish_now(ov, nullptr, Outcome{0, static_cast<DWORD>(n)}, done);
}

}  // namespace

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
  auto dev = get_as<DeviceObject>(device);
  // A live handle of another kind gets a different error from one that is not in the table.
  if (!dev) return fail_with(get_object(device) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  Request r{"ioctl", code, in, in_size, out, out_size, 0};
  return dispatch(device, dev, r, returned, overlapped);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read) *read = 0;
  if (auto f = get_as<FileObject>(file)) return file_io(f, false, buffer, to_read, read, overlapped);
  auto dev = get_as<DeviceObject>(file);
  if (!dev) return fail_with(ERROR_INVALID_HANDLE);
  std::uint64_t offset = overlapped ? overlapped_offset(overlapped) : dev->position;
  Request r{"read", 0, nullptr, 0, buffer, to_read, offset};
  return dispatch(file, dev, r, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  if (auto f = get_as<FileObject>(file))
    return file_io(f, true, const_cast<void*>(buffer), to_write, written, overlapped);
  auto dev = get_as<DeviceObject>(file);
  if (!dev) return fail_with(ERROR_INVALID_HANDLE);
  std::uint64_t offset = overlapped ? overlapped_offset(overlapped) : dev->position;
  Request r{"write", 0, buffer, to_write, nullptr, 0, offset, dev->write_through};
  return dispatch(file, dev, r, written, overlapped);
}

BOOL kavro::emu::win32::flush_device(const std::shared_ptr<DeviceObject>& dev) {
  // A null handle works because dispatch takes the device from dev.
  Request r{"flush", 0, nullptr, 0, nullptr, 0, 0};
  return dispatch(nullptr, dev, r, nullptr, nullptr);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (!ov) return fail_with(ERROR_INVALID_PARAMETER);
  auto pending = [ov] { return std::atomic_ref<ULONG_PTR>(ov->Internal).load() == STATUS_PENDING; };
  if (pending()) {
    if (!wait) return fail_with(ERROR_IO_INCOMPLETE);
    if (ov->hEvent) {
      auto ev = get_as<EventObject>(ov->hEvent);
      if (!ev) return fail_with(ERROR_INVALID_HANDLE);
      ev->wait(INFINITE);
    }
    if (pending()) {
      // No event (or a shared one that woke early): wait on the handle itself.
      auto dev = get_as<DeviceObject>(file);
      if (!dev) return fail_with(ERROR_INVALID_HANDLE);
      std::unique_lock lock(dev->mu);
      dev->done.wait(lock, [&] { return !pending(); });
    }
  }
  DWORD status = static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(ov->Internal).load());
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (status != 0) return fail_with(status);
  return TRUE;
}
