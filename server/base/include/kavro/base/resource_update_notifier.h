#pragma once
// The process-wide fan-out point for change notices: code that changes drives,
// groups, virtual drives or the consistency-check state names the kinds of
// resource it touched, and every registered listener hears of it at once, on
// the announcing thread.
//
// The notifier does not own its listeners. One non-recursive mutex guards the
// listener set and is held while listeners run, so a listener must only record
// the notice and never call back into the notifier. Lock order: the service
// mutex (when held) before the notifier mutex before any listener's own mutex.
// After remove_listener() returns, that listener is neither in nor entering a
// call of on_resource_update().
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "kavroapiv2.pb.h"

namespace kavro {

class ResourceUpdateListener {
 public:
  // The values belong to the caller and are valid for the call only.
  virtual void on_resource_update(std::span<const kvapiv2::ResourceType> types) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  // The process's notifier, created on the first call. The first call must come
  // before any other thread may call it (the server's start-up makes it);
  // later calls only copy the pointer. The process clean-up list drops the
  // static reference at exit.
  static std::shared_ptr<ResourceUpdateNotifier> instance();

  ResourceUpdateNotifier() = default;
  // Disables the notifier and drops every listener still registered.
  ~ResourceUpdateNotifier();
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // Registering twice keeps one entry; removing an absent listener does nothing.
  void add_listener(ResourceUpdateListener* listener);
  void remove_listener(ResourceUpdateListener* listener);

  // Hands the list, order and repeats unchanged, to every listener (in address
  // order) before returning.
  void notify(std::span<const kvapiv2::ResourceType> types);
  void notify(std::initializer_list<kvapiv2::ResourceType> types) {
    notify(std::span<const kvapiv2::ResourceType>(types.begin(), types.size()));
  }

  // Listeners registered now.
  size_t listener_count();

 private:
  std::mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_;
  bool enabled_ = true;
};

}  // namespace kavro
