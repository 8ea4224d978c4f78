/*
 * Runs one lock-state query or one unlock against a self-encrypting drive and turns a failure into
 * a logged error and -13. Each entry point builds a device that lives for that call alone, from a
 * handle or from a ready transport, and passes it to a shared helper. Both helpers run the
 * discovery first, because the lock state they read comes from it.
 */
#include "kavro/sed/sed.h"

#include "kavro/base/logger.h"

namespace kavro {

namespace {

constexpr int SED_FAILED = -13;

int discover(CKavroOpalDevice& device, bool& locked) {
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    return SED_FAILED;
  }
  // Written on success only; after a failed discovery the caller's variable keeps its old value.
  locked = device.is_locked();
  return 0;
}

int unlock(CKavroOpalDevice& device, const std::string& key) {
  uint32_t rc = device.Discovery0();
  if (rc != 0) {
    logger()->error("Try SED Discovery0 failed({})", rc);
    return SED_FAILED;
  }
  if (!device.is_locked()) {
    return 0;
  }
  rc = device.UnlockGlobalRange(key);
  // Either value alone means failure: a Set whose send fails with 121 leaves status 0.
  if (rc != 0 || device.last_status() != 0) {
    logger()->error("UnlockGlobalRange failed({}) ({})", rc, device.last_status());
    return SED_FAILED;
  }
  return 0;
}

}  // namespace

int sed_discover(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id, bool& locked,
                 OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(handle), drive_id, std::move(options));
  return discover(device, locked);
}

int sed_unlock(std::shared_ptr<os::KavroHandle> handle, uint32_t drive_id, const std::string& key,
               OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(handle), drive_id, std::move(options));
  return unlock(device, key);
}

int sed_discover(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, bool& locked, OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(invoker), drive_id, std::move(options));
  return discover(device, locked);
}

int sed_unlock(std::unique_ptr<COpalInvoker> invoker, uint32_t drive_id, const std::string& key,
               OpalDeviceOptions options) {
  CKavroOpalDevice device(std::move(invoker), drive_id, std::move(options));
  return unlock(device, key);
}

}  // namespace kavro
