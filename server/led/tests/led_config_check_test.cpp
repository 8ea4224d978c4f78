/*
 * Runs one table of spoilt configurations through two routes: straight through check_led_config,
 * and through the manager's set_led_config, which has to refuse the same ones with the same text.
 * A case starts from a fresh good_config() and breaks one rule, so the expected message can only
 * come from that defect. The manager test then shows that the refusals left nothing behind, by
 * applying an unspoilt configuration to the same manager.
 */
#include "kavro/led/led_config_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "led_manager_fixture.h"

namespace kavro::led::testing {
namespace {


// A configuration that passes: one slot, every configured table complete, one
// blink sequence of a whole second.
kvapi::LedConfig good_config() {
  kvapi::LedConfig conf;
  conf.add_led_bdf(static_cast<uint32_t>(PORT));
  conf.add_led_domain(0);
  conf.set_use_conf_addr(true);
  conf.set_use_conf_pattern(true);
  // State 0 gets power 3 and attention 0x40, state 1 gets 2 and 0x80, state 2 gets 1 and 0xC0. No
  // value repeats within a table, so a register write tells which state was looked up.
  for (int s : {0, 1, 2}) {
    (*conf.mutable_pwr_state())[s] = 3 - s;
    (*conf.mutable_attn_state())[s] = 0x40u * static_cast<uint32_t>(s + 1);
  }
  // Number 5 has no entry and the check still passes, so it is not a required pattern. Power is
  // left at its default, off, which is why applying normal later writes power 3.
  for (int p : {0, 1, 2, 3, 4, 6}) (*conf.mutable_pattern())[p].set_attn(kvapi::LS_ON);
  auto& steps = (*conf.mutable_special_pattern())[kvapi::LP_LOCATE];
  // Eight steps of 125 ms reach both limits at once: one more step makes nine, and doubling the
  // last gives 1125 ms. The cases below rely on this.
  for (int i = 0; i < 8; ++i) {
    auto* step = steps.add_pattern_steps();
    step->set_type(kvapi::LT_PWR);
    step->set_stat(i % 2 ? kvapi::LS_OFF : kvapi::LS_ON);
    step->set_ms(125);
  }
  return conf;
}

// The message is compared as a whole, so a change of wording in the check has to be repeated here.
struct RefusalCase {
  const char* name;
  std::function<void(kvapi::LedConfig&)> spoil;
  const char* message;
};

const RefusalCase REFUSALS[] = {
    {"fewer-domains", [](auto& c) { c.clear_led_domain(); },
     "LED config has 1 led_bdf entries but 0 led_domain entries"},
    {"more-domains", [](auto& c) { c.add_led_domain(0); c.add_led_domain(0); },
     "LED config has 1 led_bdf entries but 3 led_domain entries"},
    {"pwr-state-missing", [](auto& c) { c.mutable_pwr_state()->erase(kvapi::LS_BLINK); },
     "LED config lacks the register value of LED state BLINK"},
    {"attn-state-missing", [](auto& c) { c.mutable_attn_state()->erase(kvapi::LS_OFF); },
     "LED config lacks the register value of LED state OFF"},
    {"pattern-missing", [](auto& c) { c.mutable_pattern()->erase(kvapi::LP_MISSING); },
     "LED config lacks the pattern missing"},
    {"step-below-a-tick",
     [](auto& c) { (*c.mutable_special_pattern())[kvapi::LP_LOCATE].mutable_pattern_steps(2)->set_ms(100); },
     "\"locate\" special pattern step2 lasts 100ms, less than one 125ms tick"},
    {"zero-step",
     [](auto& c) { (*c.mutable_special_pattern())[kvapi::LP_LOCATE].mutable_pattern_steps(0)->set_ms(0); },
     "\"locate\" special pattern step0 lasts 0ms, less than one 125ms tick"},
    {"no-steps", [](auto& c) { (*c.mutable_special_pattern())[kvapi::LP_REBUILD]; },
     "\"rebuild\" special pattern has no step"},
    {"too-many-steps",
     [](auto& c) { (*c.mutable_special_pattern())[kvapi::LP_LOCATE].add_pattern_steps()->set_ms(125); },
     "\"locate\" special pattern has 9 steps, at most 8"},
    {"longer-than-a-cycle",
     [](auto& c) { (*c.mutable_special_pattern())[kvapi::LP_LOCATE].mutable_pattern_steps(7)->set_ms(250); },
     "\"locate\" special pattern period exceed 1000ms"},
    {"huge-step-no-wrap",
     [](auto& c) {
       // Rounding such a step up to whole ticks in 32 bits would wrap: 0xFFFFFFFF + 124 becomes
       // 123, under one tick. The step has to be reported as too long, not too short.
       auto& s = (*c.mutable_special_pattern())[kvapi::LP_FAILURE];
       s.add_pattern_steps()->set_ms(0xFFFFFFFFu);
       s.add_pattern_steps()->set_ms(0xFFFFFFFFu);
     },
     "\"failure\" special pattern period exceed 1000ms"},
};

TEST(LedConfigCheck, AGoodConfigurationPasses) {
  std::string why;
  EXPECT_EQ(check_led_config(good_config(), why), 0);
  EXPECT_EQ(check_led_config(kvapi::LedConfig(), why), 0);  // an empty ConfigEdit
  // Tables the flags do not ask for may be incomplete.
  auto conf = good_config();
  // With these flags on, the same gaps are refused, as the pwr-state-missing and pattern-missing
  // cases show.
  conf.set_use_conf_addr(false);
  conf.set_use_conf_pattern(false);
  conf.clear_pwr_state();
  conf.clear_pattern();
  EXPECT_EQ(check_led_config(conf, why), 0);
}

TEST(LedConfigCheck, RefusedWithAMessage) {
  for (const auto& c : REFUSALS) {
    SCOPED_TRACE(c.name);
    auto conf = good_config();
    c.spoil(conf);
    std::string why;
    EXPECT_EQ(check_led_config(conf, why), -22);
    EXPECT_EQ(why, c.message);
  }
}

TEST_F(LedManagerTest, ARefusedConfigurationChangesNothing) {
  ports_.add_port(PORT);
  auto mgr = make_manager();
  for (const auto& c : REFUSALS) {
    SCOPED_TRACE(c.name);
    auto conf = good_config();
    // Asks for all LEDs to be set on applying, so a refused configuration that got through by
    // mistake would show up in writes().
    conf.set_init_all_led(true);
    c.spoil(conf);
    std::string why;
    EXPECT_EQ(mgr->set_led_config(conf, &why), -22);
    EXPECT_EQ(why, c.message);
    EXPECT_TRUE(log_.has(std::string("LED config refused: ") + c.message));
  }
  EXPECT_FALSE(mgr->config_applied());
  EXPECT_FALSE(mgr->lighter_running());
  int slot = 0;
  // The spoilt configurations still named PORT, so -2 here shows that no slot table was taken over
  // from them.
  EXPECT_EQ(mgr->slot_of_bdf(PORT, slot), -2);
  EXPECT_TRUE(writes().empty());

  // The same configuration unspoilt is applied.
  auto conf = good_config();
  conf.set_init_all_led(true);
  EXPECT_EQ(mgr->set_led_config(conf), 0);
  EXPECT_TRUE(mgr->config_applied());
  EXPECT_TRUE(mgr->lighter_running());
  // Normal is (off, on) here: pwr_state[off] = 3, attn_state[on] = 0x80.
  EXPECT_EQ(writes(), (std::vector<Write>{{PORT, PWR_BYTE, 0x03}, {PORT, ATTN_BYTE, 0x80}}));
}

}  // namespace
}  // namespace kavro::led::testing
