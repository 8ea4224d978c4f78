#include "kavro/emu/wake.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kavro/emu/emu_clock.h"

using namespace kavro::emu::wake;
using namespace std::chrono_literals;

namespace {

std::uint32_t load(const std::uint32_t* w) {
  return std::atomic_ref<const std::uint32_t>(*w).load();
}

}  // namespace

TEST(Wake, WaitReturnsAtOnceWhenTheWordAlreadyChanged) {
  std::uint32_t word = 5;
  EXPECT_TRUE(wait(&word, 4, 10s));
}

TEST(Wake, WaitEndsAtItsLimitWithoutANotify) {
  std::uint32_t word = 0;
  EXPECT_FALSE(wait(&word, 0, 1ms));
}

TEST(Wake, NotifyWakesOnlyTheWordsRegisteredForThatSource) {
  std::uint32_t served = 0, other = 0;
  Registration a({SourceKind::DG_SUBMIT, 1, 3}, &served);
  Registration b({SourceKind::DG_SUBMIT, 1, 4}, &other);
  EXPECT_EQ(notify({SourceKind::DG_SUBMIT, 1, 3}), 1);
  EXPECT_EQ(served, 1u);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(notify({SourceKind::DG_COMPLETE, 1, 3}), 0);  // same numbers, other kind
  EXPECT_EQ(notify({SourceKind::DG_SUBMIT, 3, 1}), 0);    // numbers swapped
}

TEST(Wake, OneWordServesManySourcesAndLeavesWithItsRegistrations) {
  std::uint32_t word = 0;
  {
    Registration a({SourceKind::PD_COMPLETE, 2, 1}, &word);
    Registration b({SourceKind::PD_COMPLETE, 7, 1}, &word);
    Registration moved = std::move(b);
    notify({SourceKind::PD_COMPLETE, 2, 1});
    notify({SourceKind::PD_COMPLETE, 7, 1});
    EXPECT_EQ(word, 2u);
  }
  EXPECT_EQ(notify({SourceKind::PD_COMPLETE, 2, 1}), 0);
  EXPECT_EQ(notify({SourceKind::PD_COMPLETE, 7, 1}), 0);
}

TEST(Wake, ASleeperIsWokenByTheProducerWithoutLosingAWakeUp) {
  // Event-count pattern across a page mapped twice, as DMA memory is.
  int fd = memfd_create("wake_test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto* m1 = static_cast<std::uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  auto* m2 = static_cast<std::uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(m1, MAP_FAILED);
  ASSERT_NE(m2, MAP_FAILED);
  std::uint32_t* word = m1;    // the consumer's view
  std::uint32_t* work = m1 + 1;
  Registration reg({SourceKind::IPC_PAGE}, m2);  // the producer's view of the same word
  constexpr std::uint32_t ROUNDS = 2000;
  std::thread consumer([&] {
    std::uint32_t taken = 0;
    while (taken < ROUNDS) {
      std::uint32_t seen = load(word);
      std::uint32_t available = load(work);
      if (available == taken) {
        wait(word, seen, 10s);
        continue;
      }
      taken = available;
    }
  });
  for (std::uint32_t i = 1; i <= ROUNDS; ++i) {
    std::atomic_ref<std::uint32_t>(*(m2 + 1)).store(i);
    notify({SourceKind::IPC_PAGE});
  }
  consumer.join();
  EXPECT_EQ(load(work), ROUNDS);
  munmap(m1, 4096);
  munmap(m2, 4096);
  close(fd);
}

TEST(Wake, PollEndsWhenTheWordMovesAndSaysSoWithTimeLeft) {
  std::uint32_t word = 7;
  EXPECT_GT(poll(&word, 6, 10s).count(), 0);  // already moved
  EXPECT_GT(poll(&word, 6, 0s).count(), 0);   // even with no time to spin
  EXPECT_EQ(poll(&word, 7, 0s).count(), 0);
  EXPECT_EQ(poll(&word, 7, 200us).count(), 0);  // nobody moves it: the limit runs out
  Registration reg({SourceKind::DG_COMPLETE, 2, 1}, &word);
  std::atomic<bool> polling{false};
  std::chrono::nanoseconds left{0};
  std::thread poller([&] {
    polling = true;
    left = poll(&word, 7, 10s);
  });
  while (!polling) std::this_thread::yield();
  notify({SourceKind::DG_COMPLETE, 2, 1});  // the word moves without a futex wake: nobody sleeps
  poller.join();
  EXPECT_GT(left.count(), 0);
  EXPECT_EQ(load(&word), 8u);
}

TEST(Wake, AWaiterThatSpinsBeforeItSleepsLosesNoWakeUp) {
  // The waiters that expect work soon spin a short while on their word and then
  // sleep on it with the same `seen`: a notify landing in the spin, between the
  // spin and the sleep, or in the sleep is seen every time. The producer's pace
  // varies so that all three happen.
  std::uint32_t word = 0;
  std::uint32_t work = 0;
  Registration reg({SourceKind::DG_COMPLETE, 5, 1}, &word);
  constexpr std::uint32_t ROUNDS = 3000;
  int slept_out = 0;  // sleeps that ended at their limit: each one a lost wake-up
  std::thread consumer([&] {
    std::uint32_t taken = 0;
    while (taken < ROUNDS) {
      const std::uint32_t seen = load(&word);
      const std::uint32_t available = load(&work);
      if (available != taken) {
        taken = available;
        continue;
      }
      if (poll(&word, seen, 20us).count() > 0) continue;
      if (!wait(&word, seen, 10s)) ++slept_out;
    }
  });
  for (std::uint32_t i = 1; i <= ROUNDS; ++i) {
    // 0 to about 60 us of work before each publication, busy, as a producer's own work is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 7 * 10);
    while (std::chrono::steady_clock::now() < until) {
    }
    std::atomic_ref<std::uint32_t>(work).store(i);
    notify({SourceKind::DG_COMPLETE, 5, 1});
  }
  consumer.join();
  EXPECT_EQ(load(&work), ROUNDS);
  EXPECT_EQ(slept_out, 0);
}

TEST(Wake, ANotifyWithNobodyAsleepSendsNoWake) {
  std::uint32_t word = 0;
  EXPECT_FALSE(notify_all(&word));
  EXPECT_EQ(word, 1u);  // the word still moves: a sleeper about to wait sees the change
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    while (load(&word) == 1) wait(&word, 1, 10s);
    woke = true;
  });
  // Until the sleeper is counted a notify may find nobody; it then only moves the word.
  while (!notify_all(&word)) {
    std::this_thread::yield();
    if (woke) break;
  }
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(Wake, AServingRegistrationWorksInTheNotifiersThreadAndWakesOnlyWhenItCannot) {
  std::uint32_t word = 0;
  bool can = true;
  std::thread::id served_in;
  int calls = 0;
  Registration reg({SourceKind::PD_SUBMIT, 4, 2}, &word, [&] {
    served_in = std::this_thread::get_id();
    ++calls;
    return can;
  });
  EXPECT_EQ(notify({SourceKind::PD_SUBMIT, 4, 2}), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(served_in, std::this_thread::get_id());
  EXPECT_EQ(word, 0u);  // served: its sleeper is left alone
  can = false;
  EXPECT_EQ(notify({SourceKind::PD_SUBMIT, 4, 2}), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(word, 1u);  // not served: the word is woken as a plain registration's is
  EXPECT_EQ(notify({SourceKind::PD_SUBMIT, 4, 3}), 0);
  EXPECT_EQ(calls, 2);
}

TEST(Wake, DroppingAServingRegistrationWaitsForTheServeUnderWay) {
  std::uint32_t word = 0;
  std::atomic<int> stage{0};  // 1: serving, 2: may finish, 3: finished
  auto reg = std::make_unique<Registration>(Source{SourceKind::PD_SUBMIT, 9, 1}, &word, [&] {
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    stage = 3;
    return true;
  });
  std::thread notifier([] { notify({SourceKind::PD_SUBMIT, 9, 1}); });
  while (stage.load() != 1) std::this_thread::yield();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    reg.reset();
    dropped = true;
  });
  // The drop cannot end while serve() runs; once it has ended, serve() has too.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped);
  stage = 2;
  dropper.join();
  EXPECT_EQ(stage.load(), 3);
  notifier.join();
  EXPECT_EQ(notify({SourceKind::PD_SUBMIT, 9, 1}), 0);
}

TEST(EmuClock, AdvanceMovesTheClockAndWakesDeadlineSleepers) {
  using kavro::emu::clock::advance;
  using kavro::emu::clock::now;
  using kavro::emu::clock::until_deadline;
  std::uint32_t word = 0;
  Registration reg({SourceKind::CLOCK}, &word);
  auto deadline = now() + 30s;
  EXPECT_GT(until_deadline(deadline), 29s);
  std::thread sleeper([&] {
    while (until_deadline(deadline).count() > 0) {
      std::uint32_t seen = load(&word);
      if (until_deadline(deadline).count() == 0) break;
      wait(&word, seen, until_deadline(deadline));
    }
  });
  advance(31s);  // the sleeper must not wait the 30 s out
  sleeper.join();
  EXPECT_EQ(until_deadline(deadline).count(), 0);
  EXPECT_GE(word, 1u);
}
