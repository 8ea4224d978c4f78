/*
 * Publishes the process's cleaner and singleton mutex as atomic pointers. While none is set,
 * singleton_mutex answers with a static fallback and add_process_cleanup returns false without
 * keeping the callback.
 */
#include "kavro/base/process_state.h"

#include <atomic>

namespace kavro {

namespace {
std::atomic<ShutdownCleaner*> g_cleaner{nullptr};
std::atomic<std::recursive_mutex*> g_singleton_mutex{nullptr};

std::recursive_mutex& fallback_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
}  // namespace

// The pointers are stored without ownership, so both objects must outlive their use through these
// functions.
void publish_process_state(ShutdownCleaner* cleaner, std::recursive_mutex* mutex) {
  g_cleaner.store(cleaner);
  g_singleton_mutex.store(mutex);
}

ShutdownCleaner* process_cleaner() { return g_cleaner.load(); }

std::recursive_mutex& singleton_mutex() {
  std::recursive_mutex* mutex = g_singleton_mutex.load();
  return mutex ? *mutex : fallback_mutex();
}

bool add_process_cleanup(ShutdownCleaner::Cleanup cleanup) {
  ShutdownCleaner* cleaner = g_cleaner.load();
  if (!cleaner) return false;
  cleaner->add(std::move(cleanup));
  return true;
}

}  // namespace kavro
