/*
 * Keeps planned failures by function name and tells a caller of hit whether this call is to fail,
 * and with which error. fail replaces the whole plan of a name and clear drops them all; both
 * share one mutex with hit.
 */
#include "kavro/emu/win32/api_faults.h"

#include <map>
#include <mutex>

namespace kavro::emu::win32 {

namespace {

struct Plan {
  DWORD error = 0;
  int count = 0;
  int skip = 0;
};

std::mutex faults_mu;
std::map<std::string, Plan>& plans() {
  // Allocated once and not destroyed, so calls made during process exit still find a valid map.
  static auto* p = new std::map<std::string, Plan>;
  return *p;
}

}  // namespace

ApiFaults& ApiFaults::instance() {
  static ApiFaults faults;
  return faults;
}

void ApiFaults::fail(const std::string& function, DWORD error, int count, int skip) {
  std::scoped_lock lock(faults_mu);
  plans()[function] = Plan{error, count, skip};
}

void ApiFaults::clear() {
  std::scoped_lock lock(faults_mu);
  plans().clear();
}

bool ApiFaults::hit(const char* function, DWORD* error) {
  std::scoped_lock lock(faults_mu);
  auto it = plans().find(function);
  if (it == plans().end()) return false;
  Plan& p = it->second;
  // Skipped calls are used up first: with skip 2 and count 1, two calls pass, the third fails and
  // the fourth passes.
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.count == 0) return false;
  // A negative count is not decremented, so the failure repeats until the plan is replaced or
  // cleared.
  if (p.count > 0) --p.count;
  *error = p.error;
  return true;
}

}  // namespace kavro::emu::win32
