/*
 * Turns the service's list calls into completion words. Each provider borrows the shared stub,
 * makes one call and converts the reply. Errors collapse into an empty list, so a caller cannot
 * tell a dead service from one with nothing to list.
 */
#include "internal/kvapi/completion_providers.h"

namespace kavroctl::kvclient {

namespace {

// Keeps the order and any duplicates of the input: ids 3, 1 give "3", "1".
template <typename Ids>
std::vector<std::string> decimal_texts(const Ids& ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

std::vector<std::string> get_exist_pd_ids(ApiClient& api) {
  // The first provider to run may block here while the connection is dialled.
  auto* stub = api.get_api_client();
  if (stub == nullptr) return {};
  auto ctx = ApiClient::call_context();
  ::kvapi::PhysicalDriveListIDReply reply;
  if (!stub->PhysicalDriveListID(ctx.get(), ::kvapi::PhysicalDriveListIDRequest(), &reply).ok()) return {};
  return decimal_texts(reply.pd_ids());
}

std::vector<std::string> get_exist_dg_ids(ApiClient& api) {
  auto* stub = api.get_api_client();
  if (stub == nullptr) return {};
  auto ctx = ApiClient::call_context();
  ::kvapi::DriveGroupListIDReply reply;
  if (!stub->DriveGroupListID(ctx.get(), ::kvapi::DriveGroupListIDRequest(), &reply).ok()) return {};
  return decimal_texts(reply.dg_ids());
}

std::vector<std::string> get_exist_vd_ids(ApiClient& api, uint32_t dg_id) {
  auto* stub = api.get_api_client();
  if (stub == nullptr) return {};
  auto ctx = ApiClient::call_context();
  ::kvapi::VirtualDriveListIDRequest req;
  // The group id is not checked here; if the service refuses it, the result is empty.
  req.set_dg_id(dg_id);
  ::kvapi::VirtualDriveListIDReply reply;
  if (!stub->VirtualDriveListID(ctx.get(), req, &reply).ok()) return {};
  return decimal_texts(reply.vd_ids());
}

std::vector<std::string> get_available_nvmes(ApiClient& api) {
  auto* stub = api.get_api_client();
  if (stub == nullptr) return {};
  auto ctx = ApiClient::call_context();
  ::kvapi::NVMeDriveListPathReply reply;
  if (!stub->NVMeDriveListPath(ctx.get(), ::kvapi::NVMeDriveListPathRequest(), &reply).ok()) return {};
  // Paths are text already; they are copied because the reply ends with this function.
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

}  // namespace kavroctl::kvclient
