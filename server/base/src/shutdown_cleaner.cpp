/*
 * Runs registered cleanups under a lock, newest first, at run_all or on destruction; run_all and
 * dismiss both empty the list afterwards.
 */
#include "kavro/base/shutdown_cleaner.h"

namespace kavro {

ShutdownCleaner::~ShutdownCleaner() { run_all(); }

void ShutdownCleaner::add(Cleanup cleanup) {
  std::scoped_lock lock(mutex_);
  cleanups_.push_front(std::move(cleanup));
}

void ShutdownCleaner::run_all() {
  std::scoped_lock lock(mutex_);
  for (auto& cleanup : cleanups_) cleanup();
  cleanups_.clear();
}

void ShutdownCleaner::dismiss() {
  std::scoped_lock lock(mutex_);
  cleanups_.clear();
}

}  // namespace kavro
