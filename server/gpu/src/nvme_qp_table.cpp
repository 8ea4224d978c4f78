/*
 * Holds one process-wide table whose bytes all start as 0xFF and return to 0xFF on reset.
 */
#include "kavro/gpu/nvme_qp_table.h"

#include <cstring>

NvmeQpTable& host_nvme_qps() {
  static NvmeQpTable table = [] {
    NvmeQpTable t;
    std::memset(t.data(), 0xFF, sizeof(t));
    return t;
  }();
  return table;
}

void reset_host_nvme_qps() { std::memset(host_nvme_qps().data(), 0xFF, sizeof(NvmeQpTable)); }
