// Commands against the fake service on a Linux host whose md arrays come from an
// MdHostFixture ("mdadm" answers from it), with local times shown in UTC.
#pragma once

#include "fake_api.h"
#include "md_host_fixture.h"

#include <cstdlib>
#include <ctime>

namespace kavroctl::testing {

class MdServiceCtlTest : public ServiceCtlTest {
 protected:
  void SetUp() override {
    ServiceCtlTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    runner_ = md_.host().run;
  }
  MdHostFixture md_{host_root_.path()};
};

}  // namespace kavroctl::testing
