// Linked as an object into every program that links kavro_emu_led, so the
// machine's LED part joins every boot.
namespace kavro::emu {
void register_led_provider();
}

namespace {
const bool led_provider_registered = (kavro::emu::register_led_provider(), true);
}
