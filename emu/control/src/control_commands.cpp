/*
 * Turns one line of text into an action on the running emulated machine and writes the reply.
 * run_control_command splits the line into words and gives them to a Runner, which picks a method
 * by the first word. The methods append data lines straight to the caller's reply and return
 * either nothing or a Failure; the closing ok or error line is added in one place, after they
 * return. Arguments go through the parse helpers first, so a malformed command is refused before
 * it changes the driver, a controller or the clock.
 */
#include "kavro/emu/control/control_commands.h"

#include <cerrno>
#include <charconv>
#include <map>
#include <sstream>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/emu_clock.h"
#include "kavro/emu/machine.h"

namespace kavro::emu::control {

namespace {

using std::chrono::nanoseconds;

// The flipped bytes pass through memory: a typo must not allocate gigabytes.
constexpr std::uint64_t MAX_FLIP = 1 << 20;

// A command's failure: its errno and the text of the error line.
struct Failure {
  // A negative errno, which run_control_command returns unchanged.
  int error;
  std::string text;
};

// Accepts decimal or 0x hex and requires the whole text to be digits, so signs, blanks and
// trailing letters fail, as does a value beyond 64 bits. A leading zero does not mean octal: "010"
// is 10. With "12z" out is already 12 when false is returned, so callers must look at the result
// first.
bool parse_number(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" is too short for this branch; it is read as decimal and fails at the 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Splits the text after its leading decimal digits and looks up the rest as the unit. Fractions
// and hex therefore fail: "1.5s" leaves the unit ".5s", and "0x10ms" leaves "x10ms".
bool parse_duration(const std::string& text, nanoseconds& out) {
  std::size_t split = 0;
  while (split < text.size() && std::isdigit(static_cast<unsigned char>(text[split]))) ++split;
  std::uint64_t n = 0;
  if (!parse_number(text.substr(0, split), n)) return false;
  const std::string unit = text.substr(split);
  static const std::map<std::string, std::uint64_t> units = {
      {"", 1000000}, {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  auto it = units.find(unit);
  // Divides the limit instead of multiplying n, which could wrap around. For seconds the largest n
  // is 9223372036; one more is refused.
  if (it == units.end() || n > static_cast<std::uint64_t>(INT64_MAX) / it->second) return false;
  out = nanoseconds(static_cast<std::int64_t>(n * it->second));
  return true;
}

// Both forms end in the same 11 bits, three of type above eight of code: "2/0x81" and "0x281" both
// give 0x281. The limits 7 and 0xFF together make the 0x7FF of the single number.
bool parse_status(const std::string& text, std::uint16_t& out) {
  std::uint64_t type = 0, code = 0;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    if (!parse_number(text.substr(0, slash), type) || !parse_number(text.substr(slash + 1), code) || type > 7 ||
        code > 0xFF)
      return false;
    out = static_cast<std::uint16_t>(type << 8 | code);
    return true;
  }
  if (!parse_number(text, code) || code > 0x7FF) return false;
  out = static_cast<std::uint16_t>(code);
  return true;
}

// Names are matched exactly, in lower case; anything else must be a number that fits the one-byte
// opcode.
bool parse_opcode(const std::string& text, int& out) {
  static const std::map<std::string, int> names = {{"read", nvme::OP_READ},
                                                   {"write", nvme::OP_WRITE},
                                                   {"flush", nvme::OP_FLUSH},
                                                   {"zeroes", nvme::OP_WRITE_ZEROES},
                                                   {"dsm", nvme::OP_DSM}};
  if (auto it = names.find(text); it != names.end()) {
    out = it->second;
    return true;
  }
  std::uint64_t n = 0;
  if (!parse_number(text, n) || n > 0xFF) return false;
  out = static_cast<int>(n);
  return true;
}

// key=value options; a word without '=' or a key given twice is an error.
bool parse_options(const std::vector<std::string>& words, std::size_t from, std::map<std::string, std::string>& out,
                   std::string& bad) {
  // Splits at the first '=', so a value may contain more of them. An empty value passes here and
  // is left to the parser of that option. emplace does not overwrite, which is how a repeated key
  // is noticed.
  for (std::size_t i = from; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0 || !out.emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second) {
      bad = words[i];
      return false;
    }
  }
  return true;
}

// Null when no machine is running. The shared pointer keeps the driver alive for as long as the
// command holds it.
std::shared_ptr<EmuDriver> running_driver() {
  auto machine = Machine::current();
  return machine ? machine->part<EmuDriver>("driver") : nullptr;
}

// The driver instance serving a drive (an NVMe drive it holds, or a block
// device over a disk of that name); -1 when none.
int instance_of(const EmuDriver& driver, const std::string& device) {
  for (int id = 0; id < EmuDriver::MAX_INSTANCES; ++id) {
    auto in = driver.instance(id);
    // A slot can be returned and still be unused, so its kind is checked along with the name.
    if (in && in->kind != EmuDriver::InstanceKind::NONE && in->device == device) return id;
  }
  return -1;
}

bool known_drive(const EmuDriver& driver, const std::string& device) {
  for (const auto& c : driver.controllers())
    if (c.desc.name == device) return true;
  // Also finds devices that are known only through an instance, such as a block device that no
  // controller is listed for.
  return instance_of(driver, device) >= 0;
}

class Runner {
 public:
  // Keeps a reference to the caller's reply, so a Runner must not outlive it.
  Runner(std::shared_ptr<EmuDriver> driver, std::vector<std::string> words, std::string& out)
      : driver_(std::move(driver)), words_(std::move(words)), out_(out) {}

  std::optional<Failure> run() {
    // Needs at least one word; run_control_command answers an empty line itself.
    const std::string& verb = words_[0];
    // These two work without a machine and so come before the driver check. The methods below it
    // use driver_ without testing it again. While no machine runs, even an unknown word is
    // answered with ENODEV.
    if (verb == "help") return help();
    if (verb == "advance") return advance();
    if (!driver_) return Failure{-ENODEV, "the emulated machine is not running"};
    if (verb == "list") return list();
    if (verb == "hot-remove" || verb == "hot-add") return hot_plug(verb == "hot-add");
    if (verb == "inject") return inject();
    if (verb == "release" || verb == "clear") return controller_call(verb);
    return Failure{-EINVAL, "unknown command '" + verb + "' (try help)"};
  }

 private:
  // The count includes the command word: "hot-add nvme0" is 2.
  std::optional<Failure> expect_words(std::size_t n, const char* usage) {
    if (words_.size() != n) return Failure{-EINVAL, std::string("usage: ") + usage};
    return std::nullopt;
  }

  std::optional<Failure> help() {
    out_ +=
        "list\nhot-remove <drive>\nhot-add <drive>\n"
        "inject <drive> fail|delay|hold|hang [count=N] [status=S] [time=D] [opcode=O] [lba=FIRST+COUNT]\n"
        "inject <drive> vanish\ninject <drive> flip offset=B length=B\n"
        "release <drive>\nclear <drive>\nadvance D\n";
    return std::nullopt;
  }

  std::optional<Failure> advance() {
    if (auto f = expect_words(2, "advance D")) return f;
    nanoseconds by{};
    if (!parse_duration(words_[1], by)) return Failure{-EINVAL, "bad duration '" + words_[1] + "'"};
    clock::advance(by);
    return std::nullopt;
  }

  std::optional<Failure> list() {
    if (auto f = expect_words(1, "list")) return f;
    for (const auto& c : driver_->controllers()) {
      out_ += c.desc.name + " nqn=" + c.desc.nqn + " present=" + (c.present ? "yes" : "no") +
              " held=" + (c.held ? "yes" : "no") +
              " instance=" + (c.held && c.instance >= 0 ? std::to_string(c.instance) : "-") + "\n";
    }
    // Block devices are reported from the instance slots, in a second pass after the controllers.
    for (int id = 0; id < EmuDriver::MAX_INSTANCES; ++id) {
      auto in = driver_->instance(id);
      if (in && in->kind == EmuDriver::InstanceKind::BLOCK)
        out_ += in->device + " block instance=" + std::to_string(id) + "\n";
    }
    return std::nullopt;
  }

  std::optional<Failure> hot_plug(bool add) {
    if (auto f = expect_words(2, add ? "hot-add <drive>" : "hot-remove <drive>")) return f;
    const std::string& device = words_[1];
    // Checked first, so that a refusal by the driver can be reported as the drive already being in
    // the wanted state and not as a wrong name.
    if (!known_drive(*driver_, device)) return Failure{-ENOENT, "no drive " + device};
    if ((add ? driver_->hot_add(device) : driver_->hot_remove(device)) != 0)
      return Failure{-EALREADY, device + (add ? " is present already" : " is removed already")};
    return std::nullopt;
  }

  // The controller of words_[1], or a failure.
  std::optional<Failure> controller(std::shared_ptr<NvmeController>& out) {
    const std::string& device = words_[1];
    if (!known_drive(*driver_, device)) return Failure{-ENOENT, "no drive " + device};
    // Keeps two failures apart: a name nobody knows is ENOENT, a known drive without a controller
    // to take faults is ENODEV.
    int id = instance_of(*driver_, device);
    out = id >= 0 ? driver_->nvme_controller(id) : nullptr;
    if (!out) return Failure{-ENODEV, device + " is not held by the kernel driver"};
    return std::nullopt;
  }

  std::optional<Failure> controller_call(const std::string& verb) {
    // The temporary string lives until expect_words returns, and that copies the text into its
    // Failure, so the pointer is not kept.
    if (auto f = expect_words(2, (verb + " <drive>").c_str())) return f;
    std::shared_ptr<NvmeController> c;
    if (auto f = controller(c)) return f;
    if (verb == "release")
      out_ += "released " + std::to_string(c->release_held()) + "\n";
    else
      c->clear_faults();
    return std::nullopt;
  }

  std::optional<Failure> inject() {
    if (words_.size() < 3) return Failure{-EINVAL, "usage: inject <drive> fail|delay|hold|hang|vanish|flip [options]"};
    const std::string& kind = words_[2];
    std::map<std::string, std::string> opts;
    std::string bad;
    if (!parse_options(words_, 3, opts, bad)) return Failure{-EINVAL, "bad option '" + bad + "'"};
    static const std::map<std::string, ControllerFault::Action> actions = {{"fail", ControllerFault::Action::FAIL},
                                                                          {"delay", ControllerFault::Action::DELAY},
                                                                          {"hold", ControllerFault::Action::HOLD},
                                                                          {"hang", ControllerFault::Action::HANG}};
    // vanish and flip are missing from the table because they act at once instead of leaving a
    // fault with the controller. The kind is checked before the drive, so a misspelt kind is
    // reported even for an unknown drive.
    auto action = actions.find(kind);
    if (action == actions.end() && kind != "vanish" && kind != "flip")
      return Failure{-EINVAL, "unknown fault '" + kind + "'"};
    std::shared_ptr<NvmeController> c;
    if (auto f = controller(c)) return f;
    if (kind == "vanish") {
      if (!opts.empty()) return Failure{-EINVAL, "vanish takes no options"};
      c->vanish();
      return std::nullopt;
    }
    if (kind == "flip") return flip(*c, opts);

    ControllerFault fault;
    fault.action = action->second;
    if (fault.action == ControllerFault::Action::FAIL) fault.status = 0x0006;  // Internal Error
    // The map is sorted, so of several bad options the first by key is reported, not the first
    // typed.
    for (const auto& [key, value] : opts) {
      std::uint64_t n = 0;
      bool ok = true;
      if (key == "count") {
        // The narrowing below is harmless for a count that is too large, because the command fails
        // before the fault is used.
        ok = parse_number(value, n) && n <= UINT32_MAX;
        fault.count = static_cast<std::uint32_t>(n);
      } else if (key == "status" && fault.action == ControllerFault::Action::FAIL) {
        // Zero is the NVMe status for success, so it is refused for a fault that is meant to fail
        // commands.
        ok = parse_status(value, fault.status) && fault.status != 0;
      } else if (key == "time" && fault.action == ControllerFault::Action::DELAY) {
        ok = parse_duration(value, fault.delay);
      } else if (key == "opcode") {
        ok = parse_opcode(value, fault.opcode);
      } else if (key == "lba") {
        // "lba=100+8" covers blocks 100 to 107; a count of zero would cover none and is refused.
        auto plus = value.find('+');
        ok = plus != std::string::npos && parse_number(value.substr(0, plus), fault.first_lba) &&
             parse_number(value.substr(plus + 1), fault.lba_count) && fault.lba_count > 0;
      } else {
        // Known keys also end here when they belong to another action: "inject nvme0 hold
        // time=5ms" answers that time does not apply to hold.
        return Failure{-EINVAL, "option '" + key + "' does not apply to " + kind};
      }
      if (!ok) return Failure{-EINVAL, "bad value of " + key + ": '" + value + "'"};
    }
    // Can be decided only after the loop, when all options have been seen.
    if (fault.action == ControllerFault::Action::DELAY && !opts.count("time"))
      return Failure{-EINVAL, "delay needs time=D"};
    // Reached only with every option accepted, so a refused command leaves the controller's faults
    // as they were.
    c->inject(fault);
    return std::nullopt;
  }

  std::optional<Failure> flip(NvmeController& c, const std::map<std::string, std::string>& opts) {
    std::uint64_t offset = 0, length = 0;
    auto off = opts.find("offset"), len = opts.find("length");
    // Two keys in all, with both names found, means that no other option was given; unknown ones
    // need no check of their own.
    if (opts.size() != 2 || off == opts.end() || len == opts.end() || !parse_number(off->second, offset) ||
        !parse_number(len->second, length) || length == 0)
      return Failure{-EINVAL, "usage: inject <drive> flip offset=B length=B"};
    // Tested before the controller is called, so the limit holds before memory is taken. 1048576
    // bytes still pass.
    if (length > MAX_FLIP) return Failure{-EINVAL, "flip at most " + std::to_string(MAX_FLIP) + " bytes at once"};
    if (int rc = c.flip_bytes(offset, length); rc != 0)
      return Failure{rc, "cannot flip " + std::to_string(length) + " bytes at " + std::to_string(offset)};
    return std::nullopt;
  }

  std::shared_ptr<EmuDriver> driver_;
  std::vector<std::string> words_;
  std::string& out_;
};

}  // namespace

int run_control_command(const std::string& line, std::string& reply) {
  reply.clear();
  std::vector<std::string> words;
  std::istringstream in(line);
  // Splits at any white space, so a trailing carriage return disappears, and quotes have no
  // meaning. No word can contain a line break, which keeps an error text that quotes one on a
  // single line.
  for (std::string w; in >> w;) words.push_back(w);
  std::optional<Failure> failure;
  if (words.empty())
    failure = Failure{-EINVAL, "empty command (try help)"};
  else
    failure = Runner(running_driver(), std::move(words), reply).run();
  if (failure) {
    // Appended, not assigned: data lines written before a failure stay in the reply, and the error
    // line is still the last.
    reply += "error: " + failure->text + "\n";
    return failure->error;
  }
  reply += "ok\n";
  return 0;
}

}  // namespace kavro::emu::control
