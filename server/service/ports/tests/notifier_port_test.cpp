/*
 * Checks the port against a real notifier with a recording listener attached. Comparing whole
 * calls shows both that accepted values arrive together in order and that a refused list sends
 * nothing.
 */
#include "kavro/server/ports/notifier_port.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::storage {
namespace {

// Copies each batch into its own vector, because the span views a vector local to the port's
// notify.
class Recorder : public ResourceUpdateListener {
 public:
  void on_resource_update(std::span<const kvapiv2::ResourceType> types) override {
    calls.emplace_back(types.begin(), types.end());
  }
  std::vector<std::vector<kvapiv2::ResourceType>> calls;
};

TEST(NotifierPort, DriveNoticeReachesTheNotifiersListeners) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  Recorder listener;
  // The notifier gets the address of a local object, so the listener is removed before the test
  // ends.
  notifier->add_listener(&listener);
  server::NotifierPort port(notifier);
  EXPECT_EQ(port.notify({RESOURCE_KAVRO_PD}), 0);
  EXPECT_EQ(port.notify({8, 0}), 0);
  notifier->remove_listener(&listener);
  // The list {8, 0} arrives as one call with its order kept, not as two calls or sorted.
  const std::vector<std::vector<kvapiv2::ResourceType>> expected = {{kvapiv2::KAVRO_PD},
                                                                    {kvapiv2::KAVRO_CC, kvapiv2::KAVRO_PD}};
  EXPECT_EQ(listener.calls, expected);
}

TEST(NotifierPort, ValueNamingNoKindIsRefusedWhole) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  Recorder listener;
  notifier->add_listener(&listener);
  server::NotifierPort port(notifier);
  // 9 lies between KAVRO_CC (8) and SERVICE_STATUS (10); -1 is below every kind.
  EXPECT_EQ(port.notify({0, 9}), -EINVAL);
  EXPECT_EQ(port.notify({-1}), -EINVAL);
  notifier->remove_listener(&listener);
  EXPECT_TRUE(listener.calls.empty());
}

}  // namespace
}  // namespace kavro::storage
