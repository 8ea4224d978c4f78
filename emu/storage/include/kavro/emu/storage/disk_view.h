// The disk view: every disk the emulated storage stack shows (NVMe disks on the
// inbox driver, SCSI disks, the disks of virtual drives "vd<dg>_<vd>", the system
// disk) as a file of the disk's size in a FUSE mount, so that Linux tools (dd,
// fio, cmp) reach the disks.
//
// A read or write on a file is a raw transfer on the disk through the Win32 file
// calls on the disk's path (open, set the pointer, ReadFile/WriteFile, close),
// the path the product's own raw transfers take; so the view shows whatever
// backs a disk, now and later (a virtual drive's disk: its group's queues). An
// fsync is FlushFileBuffers on the disk. Transfers that do not start and end on
// the disk's sectors (512 bytes; 4,096 for a virtual drive) are widened to whole
// sectors (a write reads the edge sectors first).
// Files are served without the page cache, so a transfer made by anyone else is
// seen at the next read. The listing is taken afresh on every lookup: a disk
// that comes or goes (VD create or delete, a disk pulled) shows at once.
// Files cannot change size; writes past the end fail with ENOSPC.
// Punching a hole in a file (fallocate, also zeroing a range) trims its disk:
// the range reads back zeros (sector edges written as zeros), and the disk's
// store may free the space (a virtual drive's group deallocates on its members
// where its mode allows); the range must lie inside the disk (EINVAL).
//
// A fixed pool of worker threads per view serves the mount, each request on
// the worker that took it, so requests to different disks never wait for each
// other and concurrent requests to one disk reach it concurrently; while every
// worker is busy, further requests wait in the kernel. A write that does not
// cover whole sectors has its disk to itself while it runs. A stale mount left
// at the folder by a killed process is lazily unmounted first (and logged); a
// live mount of someone else is left alone and the view does not start.
// Stopping (the destructor) lets no worker take a new request, waits for those
// in flight (each ends with its transfer, which the storage stack bounds),
// then unmounts. Built without libfuse3, or where mounting
// fails, start() fails and the caller runs without the view.
// Thread-safe: the view keeps no state beyond its session.
#pragma once

#include <memory>
#include <string>

namespace kavro::emu::storage {

class DiskView {
 public:
  // Mounts the view at `folder` (created when missing). On failure null, with
  // *error set to a negative errno and *reason to a text for the log.
  static std::unique_ptr<DiskView> start(const std::string& folder, int* error = nullptr,
                                         std::string* reason = nullptr);
  ~DiskView();
  DiskView(const DiskView&) = delete;
  DiskView& operator=(const DiskView&) = delete;

  const std::string& folder() const { return folder_; }

  // True when this build can mount a view at all.
  static bool available();

  struct Session;

 private:
  explicit DiskView(std::string folder, std::unique_ptr<Session> session);
  std::string folder_;
  std::unique_ptr<Session> session_;
};

// True when `folder` is a mount point now (read from /proc/self/mountinfo).
bool is_mount_point(const std::string& folder);

}  // namespace kavro::emu::storage
