#include "kavro/emu/storage/disk_view.h"
#include "kavro/emu/storage/raw_transfer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "stack_state.h"

#ifdef KAVRO_HAVE_FUSE
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#endif

namespace kavro::emu::storage {

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("kavro_server");
  return l ? l : spdlog::default_logger();
}

// Mount points are written with space, tab, newline and backslash as octal escapes.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The file system type of the mount at `folder`, or empty when none.
std::string mount_type(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (unescape_mount_field(point) != folder) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    fields >> word;
    found = word;  // the last mount on a point is the one in use
  }
  return found;
}

}  // namespace

bool is_mount_point(const std::string& folder) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return !mount_type(abs).empty();
}

#ifndef KAVRO_HAVE_FUSE

struct DiskView::Session {};

bool DiskView::available() { return false; }

std::unique_ptr<DiskView> DiskView::start(const std::string&, int* error, std::string* reason) {
  if (error) *error = -ENOSYS;
  if (reason) *reason = "built without FUSE (libfuse3-dev)";
  return nullptr;
}

#else

// A write that does not cover whole sectors reads the edge sectors, patches
// its bytes in and writes them whole; two such writes sharing a sector, served
// at once, would each put back the other's bytes as they were. So such a write
// has its disk to itself, and whole-sector writes share it with each other.
class WriteLocks {
 public:
  std::shared_ptr<std::shared_mutex> of(fuse_ino_t ino) {
    std::scoped_lock lock(mu_);
    auto& m = locks_[ino];
    if (!m) m = std::make_shared<std::shared_mutex>();
    return m;
  }

 private:
  std::mutex mu_;
  std::map<fuse_ino_t, std::shared_ptr<std::shared_mutex>> locks_;  // one per disk ever written
};

namespace {

constexpr fuse_ino_t ROOT = FUSE_ROOT_ID;
// Requests served at once. Each holds its worker for as long as its transfer
// takes, so a hung disk holds only the requests sent to it, and requests the
// kernel passes on together for one disk (reads, asynchronous direct I/O) reach
// the disk together, up to this many. (The kernel passes one synchronous
// direct write of a file at a time: this libfuse cannot ask for more.)
constexpr unsigned WORKERS = 64;
// A disk's index in the stack gives its inode: unique per disk, and a disk
// that returns under the same name as another is another file.
fuse_ino_t ino_of(const StorageStack::ShownDisk& d) { return static_cast<fuse_ino_t>(d.index) + 2; }

// The view never boots a machine: without one it is empty.
std::vector<StorageStack::ShownDisk> listing() {
  auto machine = Machine::current();
  auto stack = machine ? machine->part<StorageStack>("storage") : nullptr;
  return stack ? stack->shown_disks() : std::vector<StorageStack::ShownDisk>{};
}

std::optional<StorageStack::ShownDisk> by_ino(fuse_ino_t ino) {
  for (auto& d : listing())
    if (ino_of(d) == ino) return d;
  return std::nullopt;
}

int errno_of(DWORD error) {
  switch (error) {
    case 19:  // ERROR_WRITE_PROTECT
      return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
      return ENODEV;
    case 27:  // ERROR_SECTOR_NOT_FOUND
      return ENOSPC;
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    default:
      return EIO;
  }
}

// One raw transfer of whole sectors on the disk's path: 0 or an errno.
int raw_io(const std::string& path, std::uint64_t offset, void* buffer, std::size_t length, bool read) {
  const DWORD rc = raw_transfer(path, offset, buffer, static_cast<DWORD>(length), read);
  return rc == ERROR_SUCCESS ? 0 : errno_of(rc);
}

// A write at any offset and length inside the disk: widened to the disk's
// whole sectors, reading the partly written edge sectors first.
int write_transfer(const StorageStack::ShownDisk& disk, std::uint64_t offset, const void* buffer, std::size_t length) {
  const std::string& path = disk.path;
  const std::uint64_t sector = disk.sector_size;
  if (length == 0) return 0;
  if (offset % sector == 0 && length % sector == 0)
    return raw_io(path, offset, const_cast<void*>(buffer), length, false);
  const std::uint64_t start = offset / sector * sector;
  const std::uint64_t end = (offset + length + sector - 1) / sector * sector;
  std::vector<std::uint8_t> wide(end - start);
  if (int rc = raw_io(path, start, wide.data(), sector, true)) return rc;
  if (end - start > sector)
    if (int rc = raw_io(path, end - sector, wide.data() + wide.size() - sector, sector, true)) return rc;
  std::memcpy(wide.data() + (offset - start), buffer, length);
  return raw_io(path, start, wide.data(), wide.size(), false);
}

// A read at any offset and length inside the disk: the whole sectors it
// touches, read into one buffer that is not cleared first (the disk fills it),
// and the reply taken from inside it. The disk gives nothing past its last
// whole sector: that part of a partial last block reads as zeros.
struct ReadBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t skip = 0;  // from the first sector's start to the offset
};
int read_transfer(const StorageStack::ShownDisk& disk, std::uint64_t offset, std::size_t length, ReadBuffer& out) {
  const std::uint64_t sector = disk.sector_size;
  const std::uint64_t start = offset / sector * sector;
  const std::uint64_t end = (offset + length + sector - 1) / sector * sector;
  const std::uint64_t whole_end = std::min(end, disk.size / sector * sector);
  const std::uint64_t given = whole_end > start ? whole_end - start : 0;
  out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(end - start);
  out.skip = offset - start;
  if (given != 0)
    if (int rc = raw_io(disk.path, start, out.bytes.get(), given, true)) return rc;
  std::memset(out.bytes.get() + given, 0, end - start - given);
  return 0;
}

// fsync of a file: FlushFileBuffers on the disk.
int flush_disk(const std::string& path) {
  HANDLE h = CreateFileW(u16(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  int rc = FlushFileBuffers(h) ? 0 : errno_of(GetLastError());
  CloseHandle(h);
  return rc;
}

struct stat attr_of(fuse_ino_t ino, std::uint64_t size) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  if (ino == ROOT) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  }
  return st;
}

void reply_entry(fuse_req_t req, const StorageStack::ShownDisk& d) {
  fuse_entry_param e{};
  e.ino = ino_of(d);
  e.attr = attr_of(e.ino, d.size);
  // No caching of names or attributes: disks come and go behind the kernel's back.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != ROOT) return void(fuse_reply_err(req, ENOENT));
  for (const auto& d : listing())
    if (d.name == name) return reply_entry(req, d);
  fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino == ROOT) {
    struct stat st = attr_of(ROOT, 0);
    return void(fuse_reply_attr(req, &st, 0));
  }
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENOENT));
  struct stat st = attr_of(ino, d->size);
  fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int to_set, fuse_file_info*) {
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENOENT));
  // A disk's size is the disk's: truncation (O_TRUNC included) is refused.
  if ((to_set & FUSE_SET_ATTR_SIZE) && static_cast<std::uint64_t>(wanted->st_size) != d->size)
    return void(fuse_reply_err(req, EPERM));
  struct stat st = attr_of(ino, d->size);
  fuse_reply_attr(req, &st, 0);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != ROOT) return void(fuse_reply_err(req, ENOTDIR));
  std::vector<std::pair<std::string, struct stat>> entries = {{".", attr_of(ROOT, 0)}, {"..", attr_of(ROOT, 0)}};
  for (const auto& d : listing()) entries.emplace_back(d.name, attr_of(ino_of(d), d.size));
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(off); i < entries.size(); ++i) {
    std::size_t need = fuse_add_direntry(req, nullptr, 0, entries[i].first.c_str(), nullptr, 0);
    if (used + need > size) break;
    fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(), &entries[i].second,
                      static_cast<off_t>(i + 1));
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!by_ino(ino)) return void(fuse_reply_err(req, ENOENT));
  // Every read goes to the disk: others write it too (the service, a raw transfer).
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENODEV));
  const auto offset = static_cast<std::uint64_t>(off);
  if (offset >= d->size) return void(fuse_reply_buf(req, nullptr, 0));
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, d->size - offset));
  ReadBuffer data;
  if (int rc = read_transfer(*d, offset, length, data)) return void(fuse_reply_err(req, rc));
  fuse_reply_buf(req, reinterpret_cast<const char*>(data.bytes.get() + data.skip), length);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENODEV));
  const auto offset = static_cast<std::uint64_t>(off);
  if (offset > d->size || size > d->size - offset) return void(fuse_reply_err(req, ENOSPC));
  const auto lock = static_cast<WriteLocks*>(fuse_req_userdata(req))->of(ino);
  const bool whole = offset % d->sector_size == 0 && size % d->sector_size == 0;
  std::shared_lock shared(*lock, std::defer_lock);
  std::unique_lock own(*lock, std::defer_lock);
  if (whole)
    shared.lock();
  else
    own.lock();
  if (int rc = write_transfer(*d, offset, buf, size)) return void(fuse_reply_err(req, rc));
  fuse_reply_write(req, size);
}

// Punching a hole (or zeroing a range) trims the disk: the range reads back
// zeros, and where the disk's store frees trimmed space it is freed (a virtual
// drive's: its group's members on RAID0/1/10). The whole sectors inside the
// range go as one trim; the parts of sectors at its edges are written as zeros
// the way a write off the sectors is, so then the request has its disk to itself.
// Nothing is allocated and the size never changes: the range must lie inside
// the disk.
void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info*) {
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENODEV));
  const int zeroing = mode & ~FALLOC_FL_KEEP_SIZE;
  if (zeroing != FALLOC_FL_PUNCH_HOLE && zeroing != FALLOC_FL_ZERO_RANGE) return void(fuse_reply_err(req, EOPNOTSUPP));
  if (off < 0 || len <= 0) return void(fuse_reply_err(req, EINVAL));
  const auto offset = static_cast<std::uint64_t>(off), end = offset + static_cast<std::uint64_t>(len);
  if (offset >= d->size || end > d->size) return void(fuse_reply_err(req, EINVAL));
  const std::uint64_t sector = d->sector_size;
  const std::uint64_t head_end = std::min((offset + sector - 1) / sector * sector, end);
  const std::uint64_t tail_start = std::max(end / sector * sector, head_end);
  const auto lock = static_cast<WriteLocks*>(fuse_req_userdata(req))->of(ino);
  std::shared_lock shared(*lock, std::defer_lock);
  std::unique_lock own(*lock, std::defer_lock);
  if (head_end == offset && tail_start == end)
    shared.lock();
  else
    own.lock();
  std::vector<std::uint8_t> zeros(sector, 0);
  int rc = 0;
  if (head_end > offset) rc = write_transfer(*d, offset, zeros.data(), head_end - offset);
  if (rc == 0 && tail_start > head_end)
    if (const DWORD e = raw_trim(d->path, head_end, tail_start - head_end); e != ERROR_SUCCESS) rc = errno_of(e);
  if (rc == 0 && end > tail_start) rc = write_transfer(*d, tail_start, zeros.data(), end - tail_start);
  fuse_reply_err(req, rc);
}

void op_ok(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  auto d = by_ino(ino);
  if (!d) return void(fuse_reply_err(req, ENODEV));
  fuse_reply_err(req, flush_disk(d->path));
}

// Asynchronous direct I/O (fio's libaio) comes as background requests, of
// which the kernel keeps only 12 outstanding unless told otherwise.
void op_init(void*, fuse_conn_info* conn) { conn->max_background = WORKERS; }

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_ok;
  ops.release = op_ok;
  ops.fsync = op_fsync;
  ops.fallocate = op_fallocate;
  return ops;
}

void fuse_to_log(fuse_log_level level, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (level <= FUSE_LOG_ERR)
    log()->warn("disk view: {}", line);
  else
    log()->debug("disk view: {}", line);
}

// Leaves the folder usable for a mount: 0, or a negative errno with the reason.
int clear_stale_mount(const std::string& folder, std::string& reason) {
  if (mount_type(folder).empty()) return 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    reason = folder + " is already mounted by a running process";
    return -EBUSY;
  }
  // A killed server's mount answers ENOTCONN; detaching it frees the folder.
  if (::umount2(folder.c_str(), MNT_DETACH) != 0) {
    reason = "cannot unmount the stale disk view at " + folder + ": " + std::strerror(errno);
    return -errno;
  }
  log()->warn("emulated host: lazily unmounted a stale disk view at {}", folder);
  return 0;
}

}  // namespace

struct DiskView::Session {
  fuse_session* se = nullptr;
  int stop_fd = -1;
  WriteLocks write_locks;
  std::vector<std::thread> workers;
  std::atomic<int> serving{0};  // requests taken and not yet answered

  // Every worker takes the next request itself, so no request waits for
  // another to end while a worker is free. The device is non-blocking and
  // each worker waits in an epoll of its own, woken alone for a request
  // (EPOLLEXCLUSIVE) and all together for the stop.
  void serve() {
    const int fuse_fd = fuse_session_fd(se);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event request{};
    request.events = EPOLLIN | EPOLLEXCLUSIVE;
    request.data.fd = fuse_fd;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_fd;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fuse_fd, &request) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
      log()->error("disk view: a worker cannot wait for requests: {}", std::strerror(errno));
      if (ep >= 0) ::close(ep);
      return;
    }
    fuse_buf buf{};
    while (!fuse_session_exited(se)) {
      epoll_event ready[2];
      const int n = ::epoll_wait(ep, ready, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (std::any_of(ready, ready + n, [&](const epoll_event& e) { return e.data.fd == stop_fd; })) break;
      const int got = fuse_session_receive_buf(se, &buf);
      if (got == -EINTR || got == -EAGAIN) continue;  // another worker took it
      if (got <= 0) break;                             // unmounted from outside
      serving.fetch_add(1);
      fuse_session_process_buf(se, &buf);
      serving.fetch_sub(1);
    }
    std::free(buf.mem);
    ::close(ep);
  }

  // Replies go to the session's device, which the unmount closes: every worker
  // is joined first. A stopped worker takes no new request; one in a transfer
  // ends when the transfer does (a virtual drive's by the driver's time-out).
  ~Session() {
    if (!workers.empty()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof(one));
      if (const int left = serving.load())
        log()->warn("disk view: stopping, waiting for {} request(s) in flight to end", left);
      for (auto& t : workers) t.join();
    }
    if (se) {
      fuse_session_unmount(se);
      fuse_session_destroy(se);
    }
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

bool DiskView::available() { return true; }

std::unique_ptr<DiskView> DiskView::start(const std::string& folder_in, int* error, std::string* reason_out) {
  std::string reason;
  auto fail = [&](int rc) -> std::unique_ptr<DiskView> {
    if (error) *error = rc;
    if (reason_out) *reason_out = reason;
    return nullptr;
  };
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string folder = fs::absolute(folder_in, ec).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason = std::string("/dev/fuse: ") + std::strerror(errno);
    return fail(-ENODEV);
  }
  if (int rc = clear_stale_mount(folder, reason)) return fail(rc);
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    reason = folder + " is not a folder";
    return fail(-ENOTDIR);
  }

  fuse_set_log_func(fuse_to_log);
  auto session = std::make_unique<Session>();
  std::string fsname = "-ofsname=kavro-disks";
  char arg0[] = "kavro-disks";
  char* argv[] = {arg0, fsname.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(2, argv);
  static const fuse_lowlevel_ops ops = make_ops();
  session->se = fuse_session_new(&args, &ops, sizeof(ops), &session->write_locks);
  if (!session->se) {
    reason = "cannot create a FUSE session";
    return fail(-EIO);
  }
  if (fuse_session_mount(session->se, folder.c_str()) != 0) {
    fuse_session_destroy(session->se);
    session->se = nullptr;
    reason = "cannot mount FUSE at " + folder;
    return fail(-EIO);
  }
  session->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (session->stop_fd < 0) {
    const int err = errno;
    reason = std::string("eventfd: ") + std::strerror(err);
    return fail(-err);
  }
  const int fuse_fd = fuse_session_fd(session->se);
  if (::fcntl(fuse_fd, F_SETFL, ::fcntl(fuse_fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int err = errno;
    reason = std::string("cannot make the FUSE device non-blocking: ") + std::strerror(err);
    return fail(-err);
  }
  Session* s = session.get();
  try {
    for (unsigned i = 0; i < WORKERS; ++i) s->workers.emplace_back([s] { s->serve(); });
  } catch (const std::system_error& e) {
    reason = std::string("cannot start the view's workers: ") + e.what();
    return fail(-EAGAIN);  // the session stops those that started
  }
  return std::unique_ptr<DiskView>(new DiskView(folder, std::move(session)));
}

#endif

DiskView::DiskView(std::string folder, std::unique_ptr<Session> session)
    : folder_(std::move(folder)), session_(std::move(session)) {}

DiskView::~DiskView() = default;

}  // namespace kavro::emu::storage
