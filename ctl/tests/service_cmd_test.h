// Runs command lines against a RecordingService in-process; the service process
// counts as running and --daemon-port points at the test server.
#pragma once

#include "ctl_test_util.h"
#include "recording_service.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace kavroctl::testing {

class ServiceCmdTest : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    server_ = std::make_unique<kavro::testing::GrpcTestServer>(std::vector<grpc::Service*>{&service_});
    ASSERT_TRUE(server_->ok());
    probe_ = {true, true};
  }
  void TearDown() override {
    server_.reset();
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else if (tz_set_) {
      unsetenv("TZ");
    }
    tzset();
  }

  RunOutput call(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_->port()));
    return run(args, input);
  }

  // Local time of the run; restored after the test.
  void set_time_zone(const char* tz) {
    if (!tz_set_) {
      const char* old = std::getenv("TZ");
      if (old != nullptr) old_tz_ = old;
      tz_set_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

  RecordingService service_;
  std::unique_ptr<kavro::testing::GrpcTestServer> server_;

 private:
  bool tz_set_ = false;
  std::optional<std::string> old_tz_;
};

}  // namespace kavroctl::testing
