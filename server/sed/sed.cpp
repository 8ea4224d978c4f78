#include "kavro/sed/sed.h"

#include "kavro/base/logger.h"

namespace kavro {

namespace {

constexpr int SED_FAILED = -13;

}  // namespace

int sed_discover(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, bool& locked, OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(invoker), drive_id, std::move(options));
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    return SED_FAILED;
  }
  locked = device.is_locked();
  return 0;
}

int sed_unlock(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, const std::string& key,
               OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(invoker), drive_id, std::move(options));
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    return SED_FAILED;
  }
  if (!device.is_locked()) {
    return 0;
  }
  rc = device.UnlockGlobalRange(key);
  if (rc != 0 || device.last_status() != 0) {
    logger()->error("UnlockGlobalRange failed({}) ({})", rc, device.last_status());
    return SED_FAILED;
  }
  return 0;
}

}  // namespace kavro
