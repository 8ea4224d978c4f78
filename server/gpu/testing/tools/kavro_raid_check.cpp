// kavro_raid_check: the tests' independent redundancy checker (raid_checker.h)
// over member images, for scripts that have a drive group's members as files.
//
//   kavro_raid_check MODE ROWS IMAGE...
//
// MODE is RAID1, RAID10, RAID5 or RAID6; ROWS the member block rows (4 KiB)
// to check from the start; one IMAGE per member in member order, "-" for a
// member that is gone (the check then uses the redundancy left). Exit 0 when
// every row agrees, 1 when one does not (the first problem is printed), 2 on a
// usage error or an image that cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavro/gpu/testing/raid_checker.h"

namespace {

using kavro::testing::RAID_BLOCK;
using kavro::testing::RaidMode;

int usage() {
  std::fprintf(stderr, "usage: kavro_raid_check RAID1|RAID10|RAID5|RAID6 ROWS IMAGE|- ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  static const std::map<std::string, RaidMode> modes = {
      {"RAID1", RaidMode::RAID1}, {"RAID10", RaidMode::RAID10}, {"RAID5", RaidMode::RAID5}, {"RAID6", RaidMode::RAID6}};
  const auto mode = modes.find(argv[1]);
  char* end = nullptr;
  const unsigned long long rows = std::strtoull(argv[2], &end, 10);
  if (mode == modes.end() || !*argv[2] || *end) return usage();

  const uint32_t n = static_cast<uint32_t>(argc - 3);
  std::vector<int> fds(n, -1);
  for (uint32_t m = 0; m < n; ++m) {
    const char* path = argv[3 + m];
    if (std::strcmp(path, "-") == 0) continue;
    fds[m] = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fds[m] < 0) {
      std::fprintf(stderr, "kavro_raid_check: cannot open %s: %s\n", path, std::strerror(errno));
      return 2;
    }
  }
  // A block past the end of an image reads as zeros, as a sparse member's does.
  auto read = [&](uint32_t m, uint64_t block, uint8_t* out) {
    if (fds[m] < 0) return false;
    const ssize_t got = ::pread(fds[m], out, RAID_BLOCK, static_cast<off_t>(block * RAID_BLOCK));
    if (got < 0) return false;
    std::memset(out + got, 0, RAID_BLOCK - static_cast<size_t>(got));
    return true;
  };
  const auto report = kavro::testing::check_redundancy(mode->second, n, rows, read);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  std::printf("kavro_raid_check: %s of %u members: %llu rows checked, %zu disagree\n", argv[1], n,
              static_cast<unsigned long long>(report.rows_checked), report.bad_rows.size());
  if (report.bad_rows.empty()) return 0;
  std::printf("kavro_raid_check: %s\n", report.first_problem.c_str());
  return 1;
}
