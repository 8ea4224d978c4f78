// Blink sequences: the lighter thread plays one tick of every blinking port's
// pattern each 125 ms, and sleeps while no port blinks.
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/pci_config.h"
#include "kavro/storage/state_text.h"
#include "kavro/base/logger.h"

namespace kavro::led {

using storage::led_pattern_str;

void KavroLedManager::stop_special_pattern(uint64_t bdf) {
  std::scoped_lock special(special_mutex_);
  auto it = active_special_.find(bdf);
  logger()->debug("Unset ({}) LED {} special pettern.", os::bdf_to_string(bdf),
                   it == active_special_.end() ? std::string("normal")
                                               : led_pattern_str(it->second));
  if (it != active_special_.end()) active_special_.erase(it);
  special_regs_.erase(bdf);
  blinking_ = !active_special_.empty();
}

void KavroLedManager::wake_lighter() {
  // Taken and left so that a lighter between its look at blinking_ and its
  // wait cannot miss the notification.
  { std::scoped_lock lock(lighter_mutex_); }
  lighter_cv_.notify_all();
}

void KavroLedManager::lighter_main() {
  logger()->info("LED lighter thread: started");
  uint32_t tick = 0;
  while (running_) {
    {
      std::scoped_lock special(special_mutex_);
      for (const auto& [bdf, pattern] : active_special_) {
        auto table = tick_tables_.find(pattern);
        auto reg = special_regs_.find(bdf);
        if (table == tick_tables_.end() || tick >= table->second.size() ||
            reg == special_regs_.end())
          continue;
        const LedTick& t = table->second[tick];
        if (t.type == kvapi::LT_PWR)
          write_led_pair(bdf, reg->second, t.state, kvapi::LS_OFF, lighter_values_);
        else
          write_led_pair(bdf, reg->second, kvapi::LS_OFF, t.state, lighter_values_);
      }
    }
    std::unique_lock lock(lighter_mutex_);
    // Nothing blinks: sleep until a blink starts (it then plays from the next
    // tick) or the manager goes, instead of ticking for nobody.
    if (!blinking_)
      clock_->wait_for(lock, lighter_cv_, LIGHTER_IDLE_WAIT, [this] { return !running_ || blinking_; });
    if (!running_) break;
    clock_->wait_for(lock, lighter_cv_, std::chrono::milliseconds(LED_TICK_MS),
                     [this] { return !running_; });
    tick = (tick + 1) % LED_CYCLE_TICKS;
  }
}

}  // namespace kavro::led
