// The member-failure handler: the party that answers the GPU program when it
// fails a member drive or gives up on one (member_fail_seq / member_fail_ack of
// the IPC page).
//
// It runs on a thread of its own, started before the GPU thread and stopped
// after that thread is joined, and it never takes the service mutex: the
// engine's stop may wait for it while a caller holds that mutex and waits for
// the stop.
//
// For every new report of driver instance i it
//   1. disables i's controller through the driver: a disabled controller never
//      completes a command or moves data again, so the engine may hand back the
//      pages of the commands it abandoned there;
//   2. has the failure recorded (the record port, the failure journal), trying
//      for at most `record_bound`;
//   3. writes the report's sequence into member_fail_ack[i], with
//      MEMBER_FAIL_UNRECORDED when no record could be made (the engine then
//      fails the writes that depended on the failure instead of acknowledging
//      them), and wakes the program.
// Acknowledgements stay in the page across launches. Thread-safe: start() and
// stop() from one owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "kavro/gpu/ipc_layout.h"

namespace kavro::server {

class MemberFailureHandler {
 public:
  struct Ports {
    // Disables the controller of a driver instance; 0 or a negative errno.
    std::function<int(uint32_t inst)> disable;
    // Records the failure of a driver instance durably; 0 once on record.
    std::function<int(uint32_t inst)> record;
  };

  MemberFailureHandler(IPCPage* page, Ports ports,
                       std::chrono::milliseconds record_bound = std::chrono::seconds(5));
  ~MemberFailureHandler();
  MemberFailureHandler(const MemberFailureHandler&) = delete;
  MemberFailureHandler& operator=(const MemberFailureHandler&) = delete;

  void start();
  // Answers what is reported already, then ends the thread.
  void stop();

  // One look at every instance, answering each new report; how many it
  // answered. The thread's pass; tests call it directly.
  int answer_reports();

 private:
  void run();
  void answer(uint32_t inst, uint32_t seq);

  IPCPage* page_;
  Ports ports_;
  std::chrono::milliseconds record_bound_;
  std::mutex mu_;
  bool running_ = false;
  uint32_t word_ = 0;  // the wake word the thread sleeps on
  std::thread thread_;
};

}  // namespace kavro::server
