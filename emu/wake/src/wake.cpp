#include "kavro/emu/wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace kavro::emu::wake {
namespace {

std::uint64_t key(Source s) {
  return (static_cast<std::uint64_t>(s.kind) << 56) ^ (static_cast<std::uint64_t>(s.a) << 24) ^ s.b;
}

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t*>>> by_source;
  std::map<std::uint64_t, std::uint64_t> source_of;  // registration id -> source key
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
  // Not FUTEX_PRIVATE: the word may be seen through several mappings of one page.
  long rc = syscall(SYS_futex, word, FUTEX_WAIT, expected, tsp, nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void notify_all(std::uint32_t* word) {
  std::atomic_ref<std::uint32_t>(*word).fetch_add(1, std::memory_order_seq_cst);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

Registration::Registration(Source source, std::uint32_t* word) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  id_ = r.next_id++;
  auto k = key(source);
  r.by_source[k].emplace_back(id_, word);
  r.source_of[id_] = k;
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
  std::unique_lock lock(r.mu);
  auto it = r.source_of.find(id_);
  if (it != r.source_of.end()) {
    auto& words = r.by_source[it->second];
    std::erase_if(words, [&](const auto& e) { return e.first == id_; });
    if (words.empty()) r.by_source.erase(it->second);
    r.source_of.erase(it);
  }
  id_ = 0;
}

int notify(Source source) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_source.find(key(source));
  if (it == r.by_source.end()) return 0;
  for (auto& [id, word] : it->second) notify_all(word);
  return static_cast<int>(it->second.size());
}

}  // namespace kavro::emu::wake
