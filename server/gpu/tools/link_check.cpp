// Pulls every public entry of kavro_gpu into one program, so a build proves the
// library and its GPU program link against the chosen back end. It is never run
// by the tests.
#include "kavro/gpu/nvme_qp_table.h"

int main(int argc, char**) {
  if (argc > 1) reset_host_nvme_qps();
  return host_nvme_qps()[0].built == 0xFF ? 0 : 1;
}
