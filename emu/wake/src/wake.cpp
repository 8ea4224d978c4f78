#include "kavro/emu/wake.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavro::emu::wake {
namespace {

std::uint64_t key(Source s) {
  return (static_cast<std::uint64_t>(s.kind) << 56) ^ (static_cast<std::uint64_t>(s.a) << 24) ^ s.b;
}

// Sleepers by the place of their word in its page. A place, not an address:
// the notifier may see the word through another mapping of the same page.
struct alignas(64) Sleepers {
  std::atomic<std::uint32_t> count{0};
};
constexpr std::size_t PLACES = 4096 / sizeof(std::uint32_t);
std::array<Sleepers, PLACES> sleepers;

Sleepers& sleepers_of(const std::uint32_t* word) {
  return sleepers[(reinterpret_cast<std::uintptr_t>(word) / sizeof(std::uint32_t)) % PLACES];
}

struct Entry {
  std::uint64_t source = 0;
  std::uint32_t* word = nullptr;
  std::function<bool()> serve;
  std::atomic<std::uint32_t> serving{0};  // notifiers inside serve() now
};

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::vector<Entry*>> by_source;
  std::map<std::uint64_t, std::unique_ptr<Entry>> entries;  // by registration id
  std::uint64_t next_id = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives past static destruction: threads may still notify
  return *r;
}

}  // namespace

bool wait(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (limit.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(limit.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(limit.count() % 1000000000);
    tsp = &ts;
  }
  // Counted before the futex looks at the word: a notifier that changed the
  // word before this count either sees the count or made the futex return at
  // once (both sides are sequentially consistent).
  Sleepers& s = sleepers_of(word);
  s.count.fetch_add(1, std::memory_order_seq_cst);
  // Not FUTEX_PRIVATE: the word may be seen through several mappings of one page.
  long rc = syscall(SYS_futex, word, FUTEX_WAIT, expected, tsp, nullptr, 0);
  const int err = errno;
  s.count.fetch_sub(1, std::memory_order_release);
  return !(rc == -1 && err == ETIMEDOUT);
}

std::chrono::nanoseconds poll(const std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit) {
  using Steady = std::chrono::steady_clock;
  const std::atomic_ref<std::uint32_t> w(*const_cast<std::uint32_t*>(word));
  constexpr std::chrono::nanoseconds SOME(1);  // what is left is never zero once the word moved
  if (w.load(std::memory_order_acquire) != expected) return std::max(SOME, limit);
  if (limit.count() <= 0) return std::chrono::nanoseconds(0);
  const auto end = Steady::now() + limit;
  for (;;) {
    // A few loads between clock reads: the word is one cache line, the clock a call.
    for (int i = 0; i < 16; ++i) {
      if (w.load(std::memory_order_acquire) != expected)
        return std::max(SOME, std::chrono::duration_cast<std::chrono::nanoseconds>(end - Steady::now()));
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (Steady::now() >= end) return std::chrono::nanoseconds(0);
    // The thread that will move the word may be waiting for this very CPU
    // (woken onto it): let it run rather than spin it out of its turn.
    sched_yield();
  }
}

bool notify_all(std::uint32_t* word) {
  std::atomic_ref<std::uint32_t>(*word).fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_of(word).count.load(std::memory_order_seq_cst) == 0) return false;
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

Registration::Registration(Source source, std::uint32_t* word) : Registration(source, word, nullptr) {}

Registration::Registration(Source source, std::uint32_t* word, std::function<bool()> serve) {
  auto e = std::make_unique<Entry>();
  e->source = key(source);
  e->word = word;
  e->serve = std::move(serve);
  auto& r = registry();
  std::unique_lock lock(r.mu);
  id_ = r.next_id++;
  r.by_source[e->source].push_back(e.get());
  r.entries[id_] = std::move(e);
}

Registration::~Registration() { reset(); }

Registration::Registration(Registration&& other) noexcept : id_(other.id_) { other.id_ = 0; }

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  auto& r = registry();
  std::unique_ptr<Entry> gone;
  {
    std::unique_lock lock(r.mu);
    auto it = r.entries.find(id_);
    if (it != r.entries.end()) {
      gone = std::move(it->second);
      r.entries.erase(it);
      auto& list = r.by_source[gone->source];
      std::erase(list, gone.get());
      if (list.empty()) r.by_source.erase(gone->source);
    }
  }
  id_ = 0;
  // No notifier finds the entry any more; one already in its serve() finishes
  // first (as long as one command takes). The notifier's last touch of the
  // entry is its decrement, so the entry may go as soon as the count reads zero.
  if (gone)
    for (int round = 0; gone->serving.load(std::memory_order_acquire) != 0; ++round) {
      if (round < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

int notify(Source source) {
  auto& r = registry();
  // Registrations that serve in this thread, called once the registry's lock is
  // let go: serve() may notify other sources and may take as long as an I/O.
  constexpr std::size_t INLINE_SERVERS = 8;
  std::array<Entry*, INLINE_SERVERS> first{};
  std::vector<Entry*> more;
  std::size_t servers = 0;
  int reached = 0;
  {
    std::shared_lock lock(r.mu);
    auto it = r.by_source.find(key(source));
    if (it == r.by_source.end()) return 0;
    for (Entry* e : it->second) {
      if (!e->serve) {
        notify_all(e->word);
      } else {
        e->serving.fetch_add(1, std::memory_order_acquire);
        if (servers < INLINE_SERVERS)
          first[servers] = e;
        else
          more.push_back(e);
        ++servers;
      }
    }
    reached = static_cast<int>(it->second.size());
  }
  for (std::size_t i = 0; i < servers; ++i) {
    Entry* e = i < INLINE_SERVERS ? first[i] : more[i - INLINE_SERVERS];
    if (!e->serve()) notify_all(e->word);
    e->serving.fetch_sub(1, std::memory_order_release);
  }
  return reached;
}

}  // namespace kavro::emu::wake
