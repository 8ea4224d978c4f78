// Wake-ups on the emulated data path.
//
// On the real machine a GPU warp polls its queues and a controller reacts to a
// doorbell write in hardware. Here every party is a CPU thread, so a party with
// nothing to do sleeps on one 32-bit word and whoever hands it work wakes it:
//   - wait()/notify_all() are futex wait and wake on a word that may lie in
//     memory mapped more than once (DMA memory), so they key on the page, not
//     on the address;
//   - the registry says which words sleep on which source. A waiter registers
//     its one word for every source it serves; a producer calls notify(source)
//     after it published its work (doorbell written, CQE posted), which bumps
//     and wakes every word registered for that source.
// The waiter's loop is the event-count pattern, so no wake-up is lost:
//     uint32_t seen = load(word);
//     if (no work) wait(word, seen, limit);
// A wake costs a system call only while someone sleeps: wait() counts its
// sleepers (by the word's place in its page, so two mappings of one page agree;
// words sharing a place only cost each other a needless call), and
// notify_all() skips the futex wake when the count is zero.
// A registration may also carry a `serve` function: notify() then calls it in
// the notifier's own thread, with no registry lock held, and wakes the word
// only when serve() says it could not do the work there. This is how an idle
// emulated controller executes a command in the thread that rang its doorbell.
// Thread-safe; notify() of a source nobody registered costs one shared lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kavro::emu::wake {

// What a sleeper can wait for.
enum class SourceKind : std::uint8_t {
  DG_SUBMIT,    // SQ-tail doorbell of drive-group queue (a = group, b = qid)
  DG_COMPLETE,  // CQEs posted on drive-group queue (a = group, b = qid)
  PD_SUBMIT,    // SQ-tail doorbell of a member's queue (a = driver instance, b = qid)
  PD_COMPLETE,  // CQEs posted on a member's queue (a = driver instance, b = qid)
  IPC_PAGE,     // the service changed the IPC page (a = b = 0)
  CLOCK,        // the emulation clock was moved (a = b = 0): deadlines may have passed
};

struct Source {
  SourceKind kind;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// Sleeps while *word == expected, at most `limit` (negative: no limit). Returns
// false only when the limit ran out; spurious returns are possible, as with any
// futex, so the caller re-checks its work.
bool wait(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit);
// Spins while *word == expected, at most `limit` of real time, never asleep
// (between looks it only yields its CPU to a thread waiting for it). For a
// waiter that expects its work within microseconds (it just handed work on,
// or just did some): a futex sleep and wake cost more than the wait itself,
// mostly the wake-up of a sleeping CPU. Returns the part of `limit` left when
// the word changed (never zero then); zero when it did not change in time. A
// caller then re-checks its work and, with nothing to do, goes on to wait()
// with the same `expected`, so no notify between the two is lost.
std::chrono::nanoseconds poll(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit);
// Changes *word and wakes every thread sleeping on it. False when nobody
// slept on it (no wake was sent).
bool notify_all(std::uint32_t* word);

// Registration of `word` for `source`, undone when the handle goes. The word
// must stay valid while registered.
// With `serve`: notify(source) calls serve() in the notifier's thread and
// wakes `word` only when it returns false. serve() must not block on anything
// a notifier may hold (take its locks with try_lock), and must not drop a
// registration. Dropping the registration waits for a serve() already running.
class Registration {
 public:
  Registration() = default;
  Registration(Source source, std::uint32_t* word);
  Registration(Source source, std::uint32_t* word, std::function<bool()> serve);
  ~Registration();
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  void reset();
  std::uint64_t id_ = 0;
};

// Wakes every word registered for `source` (serving those that serve in the
// notifier's thread). Returns how many registrations it reached.
int notify(Source source);

}  // namespace kavro::emu::wake
