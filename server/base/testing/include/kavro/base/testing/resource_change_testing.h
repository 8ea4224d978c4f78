#pragma once
// What the change-notice tests share: the kinds by their short names, a kind
// list as a comparable vector, the kinds of one stream message, a wait for
// what other threads do, and a listener that keeps every announcement it
// hears (safe to read while other threads announce).
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kavro/base/resource_update_notifier.h"
#include "kavroapiv2.pb.h"

namespace kavro::testing {

using kvapiv2::KAVRO_CC;
using kvapiv2::KAVRO_DG;
using kvapiv2::KAVRO_PD;
using kvapiv2::KAVRO_VD;
using Types = std::vector<kvapiv2::ResourceType>;

inline Types types_of(const kvapiv2::ResourceChangeInfo& info) {
  Types out;
  for (int t : info.types()) out.push_back(static_cast<kvapiv2::ResourceType>(t));
  return out;
}

// Waits for a condition that other threads bring about; false after 10 s.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RecordingListener : public ResourceUpdateListener {
 public:
  void on_resource_update(std::span<const kvapiv2::ResourceType> types) override {
    std::scoped_lock lock(mutex_);
    calls_.emplace_back(types.begin(), types.end());
  }
  // Every announcement so far, oldest first, each list as it was handed over.
  std::vector<Types> calls() {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Types> calls_;
};

}  // namespace kavro::testing
