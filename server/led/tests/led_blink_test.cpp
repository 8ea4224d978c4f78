#include <gtest/gtest.h>

#include <thread>

#include "kavro/led/led_tick_table.h"
#include "led_manager_fixture.h"

namespace kavro::led::testing {
namespace {

constexpr int64_t TICK_NS = 125'000'000;

kvapi::LedPatternSteps steps_of(std::vector<std::tuple<kvapi::LedType, kvapi::LedState, uint32_t>> steps) {
  kvapi::LedPatternSteps s;
  for (auto [type, state, ms] : steps) {
    auto* step = s.add_pattern_steps();
    step->set_type(type);
    step->set_stat(state);
    step->set_ms(ms);
  }
  return s;
}

TEST(LedTickTable, StepsBecomeTicksRepeatedToTheOneSecondCycle) {
  const LedTick on{kvapi::LT_PWR, kvapi::LS_ON}, off{kvapi::LT_PWR, kvapi::LS_OFF};
  EXPECT_EQ(build_tick_table(steps_of({{kvapi::LT_PWR, kvapi::LS_ON, 375}, {kvapi::LT_PWR, kvapi::LS_OFF, 125}})),
            (LedTickTable{on, on, on, off, on, on, on, off}));
  // Three ticks: the last repetition is cut at the cycle.
  EXPECT_EQ(build_tick_table(steps_of({{kvapi::LT_PWR, kvapi::LS_ON, 125}, {kvapi::LT_PWR, kvapi::LS_OFF, 250}})),
            (LedTickTable{on, off, off, on, off, off, on, off}));
  // A step under one tick adds nothing; none at all gives no table.
  EXPECT_EQ(build_tick_table(steps_of({{kvapi::LT_PWR, kvapi::LS_ON, 100}, {kvapi::LT_PWR, kvapi::LS_OFF, 500}})),
            (LedTickTable(8, off)));
  EXPECT_TRUE(build_tick_table(steps_of({{kvapi::LT_PWR, kvapi::LS_ON, 0}})).empty());
  // Unchecked huge steps never build more than one cycle.
  EXPECT_EQ(build_tick_table(steps_of({{kvapi::LT_ATTN, kvapi::LS_ON, 0xFFFFFFFFu}})).size(), 8u);
}

class LedBlinkTest : public LedManagerTest {
 protected:
  // Locate blinks the power indicator: on for three ticks, off for one.
  kvapi::LedConfig blink_config() {
    auto conf = config_for({PORT});
    add_special(conf, kvapi::LP_LOCATE,
                {{kvapi::LT_PWR, kvapi::LS_ON, 375}, {kvapi::LT_PWR, kvapi::LS_OFF, 125}});
    return conf;
  }
};

TEST_F(LedBlinkTest, LocateBlinksOneTickEvery125ms) {
  ports_.add_port(PORT);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(blink_config()), 0);
  clock_->wait_waits(1);  // the lighter has played tick 0 (nothing blinks yet)
  EXPECT_TRUE(log_.has("LED lighter thread: started"));
  EXPECT_TRUE(log_.has("locate-3: PWR->OFF"));

  mgr->locate_pd_led(at_slot(PORT));
  clock_->wait_waits(2);          // woken by the blink, the lighter waits for its next tick
  EXPECT_TRUE(writes().empty());  // and plays it from there
  EXPECT_TRUE(log_.has("Set (0000:17:00.0) LED locate special pettern."));

  const bool on[8] = {true, true, true, false, true, true, true, false};
  for (int k = 1; k <= 16; ++k) clock_->advance_tick();
  auto log = ports_.write_log();
  ASSERT_EQ(log.size(), 32u);
  for (int k = 1; k <= 16; ++k) {
    SCOPED_TRACE(k);
    const auto& pwr = log[2 * (k - 1)];
    const auto& attn = log[2 * (k - 1) + 1];
    EXPECT_EQ(pwr.time_ns, k * TICK_NS);
    EXPECT_EQ(pwr.offset, PWR_BYTE);
    EXPECT_EQ(pwr.value, on[k % 8] ? 0x01u : 0x03u);
    EXPECT_EQ(attn.time_ns, k * TICK_NS);
    EXPECT_EQ(attn.offset, ATTN_BYTE);
    EXPECT_EQ(attn.value, 0xC0u);
  }

  // Released while blinking: normal is written at once and the port stays
  // quiet; with nothing left to blink the lighter sleeps past whole cycles.
  ports_.clear_log();
  mgr->release_pd_led(at_slot(PORT));
  EXPECT_EQ(writes(), (std::vector<Write>{{PORT, PWR_BYTE, 0x03}, {PORT, ATTN_BYTE, 0xC0}}));
  EXPECT_TRUE(log_.has("Unset (0000:17:00.0) LED locate special pettern."));
  clock_->advance_tick();
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_GT(clock_->wait_left(), std::chrono::milliseconds(LED_TICK_MS * LED_CYCLE_TICKS));

  // A blink set again plays from the lighter's next tick.
  ports_.clear_log();
  const int waits = clock_->waits();
  mgr->locate_pd_led(at_slot(PORT));
  clock_->wait_waits(waits + 1);
  EXPECT_EQ(clock_->wait_left(), std::chrono::milliseconds(LED_TICK_MS));
  clock_->advance_tick();
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(LedBlinkTest, NothingBlinkingTheLighterSleepsUntilABlinkStarts) {
  ports_.add_port(PORT);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(blink_config()), 0);
  clock_->wait_waits(1);
  EXPECT_TRUE(mgr->lighter_running());
  EXPECT_GT(clock_->wait_left(), std::chrono::milliseconds(LED_TICK_MS * LED_CYCLE_TICKS));
  // A steady pattern starts no blink.
  mgr->update_pd_led(at_slot(PORT, kvapi::PDS_FAILED));
  EXPECT_EQ(clock_->waits(), 1);
  EXPECT_EQ(writes(), (std::vector<Write>{{PORT, PWR_BYTE, 0x03}, {PORT, ATTN_BYTE, 0x40}}));
}

TEST_F(LedBlinkTest, SteadyPatternStopsTheBlinkBeforeItIsWritten) {
  ports_.add_port(PORT);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(blink_config()), 0);
  clock_->wait_waits(1);
  mgr->locate_pd_led(at_slot(PORT));
  clock_->wait_waits(2);
  clock_->advance_tick();
  mgr->update_pd_led(at_slot(PORT, kvapi::PDS_FAILED));
  ports_.clear_log();
  clock_->advance_tick();  // the tick that was due, with nothing left to play
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ports_.peek(PORT, ATTN_BYTE, 1), 0x40u);
}

TEST_F(LedBlinkTest, NewConfigurationKeepsOneLighterAndSwapsItsTables) {
  ports_.add_port(PORT);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(blink_config()), 0);
  clock_->wait_waits(1);
  mgr->locate_pd_led(at_slot(PORT));
  clock_->wait_waits(2);

  // Locate now blinks the attention indicator every other tick.
  auto conf = blink_config();
  add_special(conf, kvapi::LP_LOCATE,
              {{kvapi::LT_ATTN, kvapi::LS_ON, 125}, {kvapi::LT_ATTN, kvapi::LS_OFF, 125}});
  ASSERT_EQ(mgr->set_led_config(conf), 0);
  EXPECT_EQ(log_.count("LED lighter thread: started"), 1);
  EXPECT_TRUE(mgr->lighter_running());
  mgr->locate_pd_led(at_slot(PORT));
  ports_.clear_log();
  clock_->advance_tick();  // tick 1: off
  clock_->advance_tick();  // tick 2: on
  EXPECT_EQ(writes(), (std::vector<Write>{{PORT, PWR_BYTE, 0x03}, {PORT, ATTN_BYTE, 0xC0},
                                          {PORT, PWR_BYTE, 0x03}, {PORT, ATTN_BYTE, 0x40}}));
}

TEST_F(LedBlinkTest, ConfigurationsAppliedWhileTheLighterPlaysNeverStartASecondOne) {
  ports_.add_port(PORT);
  ports_.add_port(PORT + 0x100);
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(blink_config()), 0);
  clock_->wait_waits(1);
  std::atomic<bool> done{false};
  std::thread applier([&] {
    for (int i = 0; i < 200; ++i) {
      auto conf = blink_config();
      conf.add_led_bdf(static_cast<uint32_t>(PORT + 0x100));
      conf.add_led_domain(0);
      add_special(conf, i % 2 ? kvapi::LP_LOCATE : kvapi::LP_REBUILD,
                  {{kvapi::LT_ATTN, kvapi::LS_ON, 125 * static_cast<uint32_t>(1 + i % 8)}});
      EXPECT_EQ(mgr->set_led_config(conf), 0);
    }
    done = true;
  });
  std::thread drives([&] {
    for (int i = 0; !done; ++i) {
      mgr->set_pd_led(at_slot(PORT), i % 2 ? kvapi::LP_LOCATE : kvapi::LP_REBUILD);
      mgr->set_pd_led(at_slot(PORT + 0x100), i % 3 ? kvapi::LP_REBUILD : kvapi::LP_NORMAL);
    }
  });
  while (!done) clock_->advance_tick();
  applier.join();
  drives.join();
  EXPECT_EQ(log_.count("LED lighter thread: started"), 1);
}

TEST_F(LedBlinkTest, NoBlinkSequenceNoLighter) {
  auto mgr = make_manager();
  ASSERT_EQ(mgr->set_led_config(config_for({})), 0);
  EXPECT_FALSE(mgr->lighter_running());
  EXPECT_EQ(clock_->waits(), 0);
}

}  // namespace
}  // namespace kavro::led::testing
