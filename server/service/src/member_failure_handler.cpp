#include "kavro/server/member_failure_handler.h"

#include "kavro/base/logger.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/ipc_access.h"

namespace kavro::server {

namespace {

// The longest sleep between looks at the page: a wake-up that went astray
// costs no more than this. The engine wakes the handler with every report and
// the stop does too, so an idle service pays one look a second.
constexpr std::chrono::milliseconds LOOK_PERIOD{1000};
// Pause between attempts at a record that failed.
constexpr std::chrono::milliseconds RECORD_RETRY{50};

}  // namespace

MemberFailureHandler::MemberFailureHandler(IPCPage* page, Ports ports, std::chrono::milliseconds record_bound)
    : page_(page), ports_(std::move(ports)), record_bound_(record_bound) {}

MemberFailureHandler::~MemberFailureHandler() { stop(); }

void MemberFailureHandler::start() {
  std::scoped_lock lock(mu_);
  if (running_ || !page_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void MemberFailureHandler::stop() {
  {
    std::scoped_lock lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  // The page's wake-up reaches the thread's word too. The join is bounded: the
  // thread looks at running_ at least every LOOK_PERIOD, and an answer takes at
  // most record_bound_ and one driver request; it never waits for a lock of
  // the service's.
  notify_gpu_kernels();
  if (thread_.joinable()) thread_.join();
}

void MemberFailureHandler::run() {
  logger()->info("member failure handler: started");
  watch_gpu_reports(&word_);
  for (;;) {
    const uint32_t seen = ipc_load(word_);
    answer_reports();
    {
      std::scoped_lock lock(mu_);
      if (!running_) break;
    }
    wait_gpu_reports(&word_, seen, LOOK_PERIOD);
  }
  answer_reports();
  unwatch_gpu_reports();
  logger()->info("member failure handler: exited");
}

int MemberFailureHandler::answer_reports() {
  int answered = 0;
  for (uint32_t inst = 0; inst < IPC_MAX_PDS; ++inst) {
    const uint32_t seq = ipc_load(page_->member_fail_seq[inst]) & MEMBER_FAIL_SEQ_MASK;
    if ((ipc_load(page_->member_fail_ack[inst]) & MEMBER_FAIL_SEQ_MASK) == seq) continue;
    answer(inst, seq);
    ++answered;
  }
  if (answered != 0) notify_gpu_kernels();
  return answered;
}

void MemberFailureHandler::answer(uint32_t inst, uint32_t seq) {
  auto log = logger();
  // First the controller: once it is disabled nothing of it reaches memory,
  // whatever the record's fate.
  const int disabled = ports_.disable ? ports_.disable(inst) : 0;
  if (disabled != 0)
    log->warn("member failure: disabling the controller of PD instance {} answered {}", inst, disabled);
  int recorded = ports_.record ? ports_.record(inst) : 0;
  const auto deadline = std::chrono::steady_clock::now() + record_bound_;
  while (recorded != 0 && std::chrono::steady_clock::now() + RECORD_RETRY < deadline) {
    std::this_thread::sleep_for(RECORD_RETRY);
    recorded = ports_.record(inst);
  }
  if (recorded != 0)
    log->critical("member failure of PD instance {} could not be recorded ({}): the writes that depend on it fail",
                  inst, recorded);
  else
    log->warn("member failure of PD instance {} recorded; controller disabled", inst);
  ipc_store(page_->member_fail_ack[inst], seq | (recorded != 0 ? MEMBER_FAIL_UNRECORDED : 0u));
}

}  // namespace kavro::server
