/*
 * Passes resource change notices on to registered listeners. Adding, removing and notifying work
 * on one collection under mutex_, and the process-wide instance is created on first use and let go
 * by a process cleanup.
 */
#include "kavro/base/resource_update_notifier.h"

#include "kavro/base/logger.h"
#include "kavro/base/process_state.h"

namespace kavro {

namespace {
// No lock: see instance() in the header.
std::shared_ptr<ResourceUpdateNotifier> g_instance;
}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::instance() {
  if (g_instance) return g_instance;
  g_instance = std::make_shared<ResourceUpdateNotifier>();
  add_process_cleanup([] {
    // g_instance is already null when released goes out of scope, so if this was the last owner
    // the destructor runs with no instance published.
    std::shared_ptr<ResourceUpdateNotifier> released = std::move(g_instance);
    g_instance.reset();
  });
  return g_instance;
}

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  std::scoped_lock lock(mutex_);
  enabled_ = false;
  while (!listeners_.empty()) {
    listeners_.erase(listeners_.begin());
    logger()->debug("[ResourceUpdateNotifier] Listener removed.");
  }
}

// The pointer is not owned: a listener has to be removed before it is destroyed, or notify would
// call a dead object.
void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
  std::scoped_lock lock(mutex_);
  if (!enabled_) return;
  listeners_.insert(listener);
  logger()->debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
  std::scoped_lock lock(mutex_);
  if (!enabled_) return;
  listeners_.erase(listener);
  logger()->debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::notify(std::span<const kvapiv2::ResourceType> types) {
  std::scoped_lock lock(mutex_);
  if (!enabled_) return;
  // mutex_ stays held through the callbacks, so once remove_listener returns on another thread, no
  // call to that listener is still running.
  for (ResourceUpdateListener* listener : listeners_) listener->on_resource_update(types);
}

size_t ResourceUpdateNotifier::listener_count() {
  std::scoped_lock lock(mutex_);
  return listeners_.size();
}

}  // namespace kavro
