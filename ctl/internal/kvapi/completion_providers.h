// Texts for shell completion read from the service: existing PD, DG and VD ids and
// the NVMe device paths. Each makes one call with the usual deadline; no client or
// a failed call gives an empty list.
#pragma once

#include "internal/kvapi/api_client.h"

#include <string>
#include <vector>

namespace kavroctl::kvclient {

std::vector<std::string> get_exist_pd_ids(ApiClient& api);
std::vector<std::string> get_exist_dg_ids(ApiClient& api);
std::vector<std::string> get_exist_vd_ids(ApiClient& api, uint32_t dg_id);
std::vector<std::string> get_available_nvmes(ApiClient& api);

}  // namespace kavroctl::kvclient
