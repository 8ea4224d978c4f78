/*
 * Pins down the exact results and error texts of the tool's helpers for ID lists, attributes,
 * sizes, event messages, fstab entries, device names, UTF-8 and running programs. Many tests walk
 * a table of inputs and print the input when a row fails. Helpers that read the file system get a
 * temporary directory, in part as a root to look under, and the device-mapper lookup gets a fake
 * program runner, so those tests do not depend on the machine's own devices. The last test does
 * start real programs.
 */
#include "internal/kvutils/event_text.h"
#include "pkg/common/attrs.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/devices.h"
#include "pkg/common/fstab.h"
#include "pkg/common/ids.h"
#include "pkg/common/utf8_text.h"
#include "ctl_test_util.h"

#include <fmt/format.h>

#include <fstream>

namespace kavroctl::testing {
namespace {

using common::expand_range_id_list_args;

// Gives a braced list a type and wraps it in parentheses; a bare list inside EXPECT_EQ would be
// split by the preprocessor at its commas.
std::vector<uint32_t> ids(std::initializer_list<uint32_t> l) { return l; }

// Arguments are split at commas, expanded and joined without duplicates: "0-2" with "5,1" gives 0,
// 1, 2, 5. A reversed range and a range past the maximum share one message, while a single number
// outside the bounds has its own, and "-1" counts as such a number, not as a range.
TEST(Ids, ExpandListArgsTableOfCases) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint32_t> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"0-2", "5,1"}, ids({0, 1, 2, 5}), ""},
      {{"0-2", "1"}, ids({0, 1, 2}), ""},
      {{"3-1"}, {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
      {{"30-32"}, {}, "Invalid ID range: Min=0, Max=31, Input=30-32"},
      {{"32"}, {}, "Out of range: Min=0, Max=31, Input=32"},
      {{"-1"}, {}, "Out of range: Min=0, Max=31, Input=-1"},
      {{"1,,2"}, {}, "parsing \"\": invalid syntax"},
      {{"1,"}, {}, "parsing \"\": invalid syntax"},
      {{"x"}, {}, "parsing \"x\": invalid syntax"},
      // 2^32 must not wrap round to 0.
      {{"4294967296"}, {}, "Out of range: Min=0, Max=31, Input=4294967296"},
  };
  for (const auto& c : cases) {
    auto r = expand_range_id_list_args(c.args, 0, 31);
    EXPECT_EQ(r.error, c.error) << c.args[0];
    // What the value holds after an error is not part of the contract, so it is compared for good
    // input only.
    if (c.error.empty()) {
      EXPECT_EQ(r.value, c.want) << c.args[0];
    }
  }
  // The form for a single text keeps repeats and their order, so dropping duplicates is the work
  // of the form that takes several arguments.
  EXPECT_EQ(common::expand_range_id_list("1,1,0-1", 0, 31).value, ids({1, 1, 0, 1}));
}

TEST(Ids, HugeRangesAreRefusedNotBuilt) {
  // The range lies inside the given bounds, so it is refused for its length alone: 2^32 IDs of
  // four bytes each would take 16 GiB.
  auto r = common::expand_range_id("0-4294967295", 0, UINT32_MAX);
  EXPECT_EQ(r.error, "Invalid ID range: Min=0, Max=4294967295, Input=0-4294967295");
  EXPECT_FALSE(common::parse_ranged_str_to_uint32({"0-4294967295"}).ok());
  // These parsers return the offending piece itself as the error, without any wording around it.
  EXPECT_EQ(common::parse_ranged_str_to_uint32({"0-4294967295"}).error, "0-4294967295");
  EXPECT_EQ(common::parse_ranged_str_to_int32({"0-2147483647"}).error, "0-2147483647");
  // The cap itself is still allowed.
  EXPECT_EQ(common::parse_ranged_str_to_uint32({"0-65535"}).value.size(), 65536u);
  // Naming the same range twice adds no new numbers and does not run into the cap: the count stays
  // at 65536.
  EXPECT_EQ(common::parse_ranged_str_to_uint32({"0-65535", "0-65535"}).value.size(), 65536u);
}

TEST(Ids, ParseRangedTexts) {
  // The second "2" is dropped because the range already gave it, "-1" is a negative number and not
  // a range, and the reversed "5-3" adds nothing without being an error, unlike in
  // expand_range_id_list_args.
  auto i32 = common::parse_ranged_str_to_int32({"0-2", "2", "7", "-1", "5-3"});
  ASSERT_TRUE(i32.ok());
  EXPECT_EQ(i32.value, (std::vector<int32_t>{0, 1, 2, 7, -1}));
  EXPECT_EQ(common::parse_ranged_str_to_int32({"x"}).error, "x");
  EXPECT_EQ(common::parse_ranged_str_to_int32({"1-2-3"}).error, "1-2-3");
  // The unsigned parser passes over letters around the digits: "a3-4b" gives 3 and 4.
  auto u32 = common::parse_ranged_str_to_uint32({"a3-4b", "1"});
  ASSERT_TRUE(u32.ok());
  EXPECT_EQ(u32.value, ids({3, 4, 1}));
  EXPECT_EQ(common::parse_ranged_str_to_uint32({"1-2-3"}).error, "1-2-3");
  EXPECT_EQ(common::parse_ranged_str_to_uint32({"-5"}).error, "-5");
}

TEST(Ids, AnEmptyTextIsAnErrorNotAnEmptyList) {
  // The error text of an empty piece is the empty text itself; it must still fail.
  for (const std::vector<std::string>& texts : std::vector<std::vector<std::string>>{{""}, {"1", ""}, {"", "2"}}) {
    auto u32 = common::parse_ranged_str_to_uint32(texts);
    // Since the error is empty here, ok() cannot be worked out from the error text; a caller that
    // tests the text instead would take this failure for success.
    EXPECT_FALSE(u32.ok()) << texts.size();
    EXPECT_EQ(u32.error, "");
    EXPECT_FALSE(common::parse_ranged_str_to_int32(texts).ok()) << texts.size();
  }
  EXPECT_FALSE(expand_range_id_list_args({""}, 0, 31).ok());
  EXPECT_FALSE(expand_range_id_list_args({"0,"}, 0, 31).ok());
}

TEST(Ids, ExpandDeviceArguments) {
  // The prefix is taken off once, the rest is expanded as an ID list, and the prefix is put back
  // before each number, so "5-6" needs no prefix of its own.
  auto r = common::expand_range_arg({"/dev/nvme"}, "/dev/nvme2,5-6", 0, 127);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, (std::vector<std::string>{"/dev/nvme2", "/dev/nvme5", "/dev/nvme6"}));
  // What follows the prefix is "0n1", which is no ID list, so the name passes through unchanged
  // instead of failing.
  EXPECT_EQ(common::expand_range_arg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127).value,
            (std::vector<std::string>{"/dev/nvme0n1"}));
  EXPECT_EQ(common::expand_range_arg({"/dev/nvme"}, "/dev/nvme0-3", 0, 127).value.size(), 4u);
  EXPECT_EQ(common::expand_range_arg({"/dev/nvme"}, "/dev/nvme0-128", 0, 127).error,
            "Invalid ID range: Min=0, Max=127, Input=0-128");
  EXPECT_EQ(common::expand_range_arg({"/dev/nvme"}, "/dev/nvme128", 0, 127).error,
            "Out of range: Min=0, Max=127, Input=128");
  // A text that begins with none of the prefixes is also returned as it is; judging it is left to
  // other checks.
  EXPECT_EQ(common::expand_range_arg({"/dev/nvme"}, "nqn.x", 0, 127).value, (std::vector<std::string>{"nqn.x"}));
}

TEST(Attrs, CheckValuesAgainstTheTable) {
  // The entry "0...3" stands for the numbers 0 to 3, and a value may combine them as a list with
  // ranges: "0-1,3" passes and "4" does not.
  common::AttrTable table = {{"hotspare", {"none", "0...3"}}, {"marker", {"bad", "good"}}};
  EXPECT_EQ(common::check_valid_attr(table, "hotspare", "0-1,3"), "");
  EXPECT_EQ(common::check_valid_attr(table, "hotspare", "none"), "");
  EXPECT_EQ(common::check_valid_attr(table, "hotspare", "4"), "Invalid hotspare value: 4 (Expects: [none 0...3])");
  EXPECT_EQ(common::check_valid_attr(table, "speed", "x"), "Unknown attribute: speed (Expects: [hotspare marker])");
  // The listing follows the attribute names in sorted order, not the order given: locating comes
  // first although marker is written first.
  EXPECT_EQ(common::generate_valid_attr_str({{"marker", {"bad", "good"}}, {"locating", {"start"}}}),
            "\n<Attribute> <Value>:\n"
            "  locating: start\n"
            "\n"
            "  marker: bad\n"
            "          good\n");
}

TEST(Attrs, PrefixesCountsAndGuids) {
  EXPECT_EQ(common::check_valid_prefix({"/dev/nvme", "nqn."}, {"nqn.x", "/dev/sda"}),
            "Invalid prefix: /dev/sda (Expects: [/dev/nvme nqn.])");
  // The prefix alone is enough; nothing has to follow it.
  EXPECT_EQ(common::check_valid_prefix({"nqn."}, {"nqn."}), "");
  EXPECT_EQ(common::min_args({"a"}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(common::min_args({"a", "b"}, 2), "");
  EXPECT_EQ(common::exact_args({"a", "b"}, 1), "Requires exactly 1 argument(s)");
  EXPECT_TRUE(common::is_valid_guid("t10.x"));
  EXPECT_FALSE(common::is_valid_guid("NQN.x"));
}

TEST(Attrs, ExistingIdsTakeThePlaceholdersPlace) {
  common::AttrTable table = {{"hotspare", {"none", "<DG_ID>", "global"}}};
  // The placeholder is removed and the existing IDs are appended at the end, not put in its
  // position, hence none, global, 0, 2. From then on an ID that does not exist, such as 1, is
  // refused.
  common::replace_exist_ids(table, {"0", "2"}, {});
  EXPECT_EQ(table["hotspare"], (std::vector<std::string>{"none", "global", "0", "2"}));
  EXPECT_EQ(common::check_valid_attr(table, "hotspare", "1"),
            "Invalid hotspare value: 1 (Expects: [none global 0 2])");
  auto c = common::complete_valid_attr(table, {"hotspare"}, "g");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"global"}));
  EXPECT_EQ(c.directive, cmdline::COMP_NO_SPACE);
  auto rest = common::remove_exist_args({"0", "1", "2"}, {"1"});
  // Sorted first so that the test does not depend on the order in which the remaining arguments
  // come back.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"0", "2"}));
}

TEST(ByteSize, HumanReadableTexts) {
  struct Case {
    uint64_t bytes;
    std::string si;
    std::string iec;
  };
  // From the first unit above bytes on, a value below ten gets one decimal and a larger one none.
  // The choice follows rounding: 9999 is 9.999 kB, which rounds to "10 kB", but 9.76 KiB, shown as
  // "9.8 KiB".
  const std::vector<Case> cases = {
      {0, "0 B", "0 B"},
      {9, "9 B", "9 B"},
      {999, "999 B", "999 B"},
      {1000, "1.0 kB", "1000 B"},
      {1024, "1.0 kB", "1.0 KiB"},
      {2048, "2.0 kB", "2.0 KiB"},
      {9999, "10 kB", "9.8 KiB"},
      {1500000000, "1.5 GB", "1.4 GiB"},
      {512110190592, "512 GB", "477 GiB"},
      {UINT64_MAX, "18 EB", "16 EiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::human_size_1000(c.bytes), c.si) << c.bytes;
    EXPECT_EQ(common::human_size_1024(c.bytes), c.iec) << c.bytes;
  }
}

// A size whose number cannot be read: the text as given, then the forms taken.
std::string unreadable(const std::string& text) {
  // The message is compared whole, so a change to the wording or to the units in parse_size has to
  // be made here too.
  return "parsing \"" + text +
         "\": invalid syntax; a size is a number of digits 0-9 (with \".\" and \",\") and an optional unit: "
         "B, kB MB GB TB PB EB (powers of 1000) or KiB MiB GiB TiB PiB EiB (powers of 1024), for example 64MiB";
}

TEST(ByteSize, ParseSizeTexts) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string error;
  };
  // Fractions of a byte are cut off, not rounded: "1.9" gives 1. The upper edge needs exact
  // arithmetic: 15.999999999999999999EiB is 2^64 minus about 1.15, which is cut to 2^64 - 2, while
  // 16EiB is 2^64 and too large. Units are read without regard to case and named in lower case in
  // errors, and "0x40" is the number 0 with the unit "x40".
  const std::vector<Case> cases = {
      {"10G", 10000000000ull, ""},
      {"1.5TiB", 1649267441664ull, ""},
      {"100MiB", 104857600ull, ""},
      {"100MB", 100000000ull, ""},
      {"99MiB", 103809024ull, ""},
      {"500 gb", 500000000000ull, ""},
      {"1,000kB", 1000000ull, ""},
      {"42", 42, ""},
      {"7b", 7, ""},
      {"1.9", 1, ""},
      {"0.064kB", 64, ""},
      {"2.675kB", 2675, ""},
      {"1.001MB", 1001000, ""},
      {"0.3GB", 300000000, ""},
      {"0.5KiB", 512, ""},
      {"0.0009765625KiB", 1, ""},
      {"0.0009765624KiB", 0, ""},
      {".5k", 500, ""},
      {"5.", 5, ""},
      {"1.23456789012345678901234567890GB", 1234567890, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18.446744073709551615EB", 18446744073709551615ull, ""},
      {"15.999999999999999999EiB", 18446744073709551614ull, ""},
      {"18446744073709551616", 0, "too large: 18446744073709551616"},
      {"18.446744073709551616EB", 0, "too large: 18.446744073709551616EB"},
      {"99999999999999999999999", 0, "too large: 99999999999999999999999"},
      {"16EiB", 0, "too large: 16EiB"},
      {"10X", 0, "unhandled size name: x"},
      {"5 QB", 0, "unhandled size name: qb"},
      {"G", 0, unreadable("G")},
      {"1.2.3G", 0, unreadable("1.2.3G")},
      {".kB", 0, unreadable(".kB")},
      {"", 0, unreadable("")},
      {"-5MiB", 0, unreadable("-5MiB")},
      {"+5MiB", 0, unreadable("+5MiB")},
      {" 5MiB", 0, unreadable(" 5MiB")},
      {"\xef\xbc\x96\xef\xbc\x94MiB", 0, unreadable("\xef\xbc\x96\xef\xbc\x94MiB")},  // full-width 64
      {"0x40", 0, "unhandled size name: x40"},
  };
  for (const auto& c : cases) {
    auto r = common::parse_size(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
}

TEST(ByteSize, EveryThreeDecimalSizeIsExact) {
  for (uint64_t n = 0; n < 10000; ++n) {
    // Counts in thousandths: n = 1234 becomes "1.234", which must give 1234 with kB and 1234 *
    // 10^9 with TB. Most such decimals have no exact binary form, so a calculation in floating
    // point that cuts off the fraction could come out one too low.
    const std::string digits = fmt::format("{}.{:03}", n / 1000, n % 1000);
    auto k = common::parse_size(digits + "kB");
    ASSERT_TRUE(k.ok()) << digits;
    EXPECT_EQ(k.value, n) << digits << "kB";
    EXPECT_EQ(common::parse_size(digits + "TB").value, n * 1000000000ull) << digits << "TB";
  }
}

TEST(EventText, PlaceholdersAndNumaNodes) {
  // A placeholder without a value stays as written, so a missing attribute remains visible in the
  // message; an unclosed "${" is plain text.
  EXPECT_EQ(kvutils::parse_and_replace("DG${dg_id} at ${dg_offset}", {{"dg_offset", "42"}}), "DG${dg_id} at 42");
  EXPECT_EQ(kvutils::parse_and_replace("${a}${b} ${", {{"a", "1"}, {"b", "2"}}), "12 ${");
  EXPECT_EQ(kvutils::numa_node_str(-1), "N/A");
  EXPECT_EQ(kvutils::numa_node_str(1), "1");
}

TEST(EventText, CatalogueIsKeyedByCode) {
  TempDir dir;
  auto path = dir.path() / "en-us.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path) << R"({"kt.dg.created": {"code": 1001, "severity": "info", "messages": {"1": "DG${dg_id}"}}})";
  auto r = kvutils::get_event_l10n_map(path);
  ASSERT_TRUE(r.ok()) << r.error;
  // Has to come before the lookups: operator[] would insert an empty entry for a missing key. The
  // key is the numeric code as text, not the name "kt.dg.created".
  ASSERT_EQ(r.value.count("1001"), 1u);
  EXPECT_EQ(r.value["1001"].messages["1"], "DG${dg_id}");
  EXPECT_FALSE(kvutils::get_event_l10n_map(dir.path() / "missing.json").ok());
  std::ofstream(dir.path() / "bad.json") << "{";
  EXPECT_FALSE(kvutils::get_event_l10n_map(dir.path() / "bad.json").ok());
}

TEST(Devices, FstabNamesResolveLinks) {
  TempDir dir;
  auto root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "dev/disk/by-uuid");
  std::ofstream(dir.path() / "dev/kvd0p1") << "";
  // A relative target counts from the link's own directory, so two steps up from dev/disk/by-uuid
  // lead to dev/kvd0p1.
  std::filesystem::create_symlink("../../kvd0p1", dir.path() / "dev/disk/by-uuid/abcd");
  EXPECT_EQ(common::get_fstab_dev_name("UUID=abcd", root).value, "kvd0p1");
  EXPECT_EQ(common::get_fstab_dev_name("/dev/kvd0p1", root).value, "kvd0p1");
  EXPECT_FALSE(common::get_fstab_dev_name("UUID=none", root).ok());
}

TEST(Devices, FstabFieldsDecodeTheirOctalEscapes) {
  struct Case {
    std::string field, text;
  };
  // An escape is a backslash and exactly three octal digits with a value up to 255: \040 is 32, a
  // space, and \101 is 65, "A". Anything else stays as it stands, backslash included.
  const std::vector<Case> cases = {
      {"/srv/my\\040disk", "/srv/my disk"},
      {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},
      {"/\\101\\102", "/AB"},
      {"/hex\\x20", "/hex\\x20"},   // only octal escapes
      {"/big\\400", "/big\\400"},   // more than one byte
      {"/short\\04", "/short\\04"}, // fewer than three digits
      {"/not\\08x", "/not\\08x"},
      {"/end\\", "/end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::decode_fstab_field(c.field), c.text) << c.field;

  // Comments, blank lines and lines with a single field give no entry. Fields must be split before
  // they are decoded, or the escaped space in "UUID=a\040b" would cut the field in two. The "\t"
  // before "ext4" is a real tab.
  auto entries = common::parse_fstab("# comment\n\n  \nUUID=a\\040b  /mnt/x\\040y\text4 defaults 0 0\nlonely\n"
                                     "/dev/kvd0p1\t/data\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].spec, "UUID=a b");
  EXPECT_EQ(entries[0].mount_point, "/mnt/x y");
  EXPECT_EQ(entries[1].spec, "/dev/kvd0p1");
  EXPECT_EQ(entries[1].mount_point, "/data");
}

TEST(Utf8Text, WellFormedTextAndTheEscapedFormOfTheRest) {
  struct Case {
    std::string text;
    bool valid;
    std::string shown;
  };
  // The literal "a\x80" "b" is in two pieces because a hex escape takes in all hex digits that
  // follow, the "b" too. An invalid sequence is escaped byte by byte, not as a whole.
  const std::vector<Case> cases = {
      {"nqn.2014-08.org.example", true, "nqn.2014-08.org.example"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nqn.\xff", false, "nqn.\\xff"},
      {"a\x80" "b", false, "a\\x80b"},                 // stray continuation byte
      {"\xc0\xaf", false, "\\xc0\\xaf"},            // overlong "/"
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},     // surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"x\xe2\x82", false, "x\\xe2\\x82"},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::is_valid_utf8(c.text), c.valid) << c.shown;
    EXPECT_EQ(common::escape_invalid_utf8(c.text), c.shown);
  }
  // Two names are bad, but only the first is reported.
  EXPECT_EQ(common::check_utf8_device_names({"/dev/nvme0", "nqn.\xfe", "nqn.\xff"}),
            "Invalid UTF-8 in device name: nqn.\\xfe");
  EXPECT_EQ(common::check_utf8_device_names({"/dev/nvme0"}), "");
}

TEST(Devices, StripeCacheDeviceResolvesToTheDeviceBeneath) {
  TempDir dir;
  auto root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "sys/dev/block");
  std::filesystem::create_directories(dir.path() / "sys/devices/kvd3");
  // The link is named by the device's major and minor number, and the last part of its target,
  // kvd3, is the device name expected below.
  std::filesystem::create_symlink("../../devices/kvd3", dir.path() / "sys/dev/block/259:3");
  std::vector<std::string> asked;
  common::ProgramRunner dmsetup = [&](const std::vector<std::string>& argv, bool) {
    asked = argv;
    return common::ProgramResult{"0 1000 stripecache 259:3 259:3 8\n", ""};
  };
  EXPECT_EQ(common::get_stripecache_backend_dev("dm-0", dmsetup, root), "kvd3");
  EXPECT_EQ(asked, (std::vector<std::string>{"dmsetup", "table", "/dev/dm-0"}));
  common::ProgramRunner linear = [](const std::vector<std::string>&, bool) {
    return common::ProgramResult{"0 1000 linear 259:3 0\n", ""};
  };
  EXPECT_EQ(common::get_stripecache_backend_dev("dm-1", linear, root), "dm-1");
  // The output names stripecache and the runner still reports an error, so this passes only if the
  // error is heeded; the device's own name comes back.
  common::ProgramRunner failing = [](const std::vector<std::string>&, bool) {
    return common::ProgramResult{"stripecache a b c d e", "exit status 1"};
  };
  EXPECT_EQ(common::get_stripecache_backend_dev("dm-2", failing, root), "dm-2");
}

TEST(RunProgram, ArgumentsAreNotInterpretedByAShell) {
  // A shell would end the command at ";" and run x for "$(x)"; echo must receive both unchanged.
  auto r = common::run_program({"/bin/echo", "a;b", "$(x)"}, false);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "a;b $(x)\n");
  auto missing = common::run_program({"/nonexistent/program"}, true);
  EXPECT_FALSE(missing.ok());
  // The shell is the program under test here, named openly to get both streams and a status other
  // than 0. The output must be kept although the run failed.
  auto failing = common::run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, true);
  EXPECT_EQ(failing.error, "exit status 3");
  EXPECT_EQ(failing.output, "out\nerr\n");
}

}  // namespace
}  // namespace kavroctl::testing
