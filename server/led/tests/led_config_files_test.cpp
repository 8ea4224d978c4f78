/*
 * Tests how an LED configuration is found and read from a folder tree that each test builds for
 * itself. vendor.yaml leads from the system vendor to a folder, a product file or an index.yaml in
 * it leads to the product document, and that document is laid over the folder's default.yaml. The
 * machine is played by facts_, which a test fills before it asks for a document, so one tree can
 * serve many machines. Return codes are checked together with the captured log, since different
 * problems share a code.
 */
#include "kavro/led/led_config_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kavro/emu/led_samples.h"
#include "kavro/led/led_config_check.h"
#include "led_test_support.h"

namespace fs = std::filesystem;
using kavro::led::LedConfigFiles;
using kavro::led::testing::LogCapture;
using kavro::led::testing::TableFacts;

namespace {

class LedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time out of each other's
    // folders; clearing the folder first removes what an aborted run with the same id left.
    root_ = fs::temp_directory_path() /
            ("led_files_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the code under test opens it. Writing the same path again replaces the document.
    std::ofstream(p) << text;
  }
  std::string path(const std::string& rel) { return (root_ / rel).string(); }
  // A selection tree used by several tests.
  void write_selection_tree() {
    // zeta is listed before acme and both claim "Acme Corp", so finding acme proves that folders
    // are tried in byte order and not in the order of the list. Only acme knows "ACME", and ghost
    // has no folder.
    write("vendor.yaml",
          "vendors:\n"
          "  zeta: [\"Acme Corp\"]\n"
          "  acme: [\"Acme Corp\", \"ACME\"]\n"
          "  ghost: [\"Ghost Inc\"]\n");
    write("acme/default.yaml", "vendor: Acme\n");
    // "Acme X750" contains both file names without their extension. X75.yaml sorts before
    // X750.yaml because '.' comes before '0', so the first name that fits wins and not the
    // longest.
    write("acme/X750.yaml", "product: X750\n");
    write("acme/X75.yaml", "product: X75\n");
    // Rules are tried from top to bottom and all conditions of a rule must hold, so the catch-all
    // comes last. The C++ literal and the YAML quotes each use up one layer of backslashes: the
    // pattern arrives as 2\..* and takes "2.4.1" but not "1.9".
    write("acme/R7/index.yaml",
          "index:\n"
          "  r7_new_bios:\n"
          "    sysinfo:\n"
          "      bios_version: \"2\\\\..*\"\n"
          "      product_name: \"Acme R7.*\"\n"
          "  r7_xcc:\n"
          "    cpu_sku: xcc\n"
          "  r7_gen4:\n"
          "    cpu_gen: \".*Gen4.*\"\n"
          "  r7_other:\n"
          "    cpu_gen: \".*\"\n");
    write("acme/Q9/index.yaml",
          "index:\n"
          "  q9:\n"
          "    sysinfo:\n"
          "      bios_version: \"9.*\"\n");
    write("acme/Q9.yaml", "product: would match if the folder search went on\n");
    write("zeta/default.yaml", "vendor: Zeta\n");
  }
  fs::path root_;
  TableFacts facts_;
  LogCapture log_;
};

// For a case that expects an error, doc is empty and is not compared.
struct SelectionCase {
  const char* name;
  const char* vendor;
  const char* product;
  const char* bios;
  const char* sku;
  const char* brand;
  int rc;
  const char* doc;  // relative to the LED folder
};

}  // namespace

TEST_F(LedFilesTest, SelectsTheDocumentForVendorModelBiosAndCpu) {
  write_selection_tree();
  const SelectionCase cases[] = {
      // The first vendor folder in byte order whose list has the vendor wins.
      {"first-vendor", "Acme Corp", "Acme X750", "1.0", "none", "", 0, "acme/X75.yaml"},
      {"listing-order", "ACME", "Acme X750", "1.0", "none", "", 0, "acme/X75.yaml"},
      {"bios-rule", "ACME", "Acme R7 Rack", "2.4.1", "xcc", "", 0, "acme/R7/r7_new_bios.yaml"},
      {"bios-rule-mismatch", "ACME", "Acme R7 Rack", "1.9", "xcc", "", 0, "acme/R7/r7_xcc.yaml"},
      {"product-regex-is-whole-text", "ACME", "Big Acme R7", "2.4", "mcc", "Gen3 CPU", 0,
       "acme/R7/r7_other.yaml"},
      {"cpu-gen", "ACME", "Acme R7", "1.0", "mcc", "Vendor Gen4 CPU", 0, "acme/R7/r7_gen4.yaml"},
      {"fallback", "ACME", "Acme R7", "1.0", "none", "Gen3", 0, "acme/R7/r7_other.yaml"},
      // An index without a match ends the search though a later file would match.
      {"index-no-match", "ACME", "Acme Q9", "1.0", "none", "", -2, ""},
      {"no-product", "ACME", "Acme Z1", "1.0", "none", "", -2, ""},
      {"unknown-vendor", "Other Co", "Acme X750", "1.0", "none", "", -2, ""},
      // Listed vendor whose folder is missing.
      {"missing-folder", "Ghost Inc", "Acme X750", "1.0", "none", "", -2, ""},
  };
  // "Big Acme R7" still leads to the R7 folder, as the folder name only has to occur in the
  // product name. The product_name rule has to cover the whole text, so it fails on "Big", and
  // with sku mcc and a Gen3 brand only r7_other is left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts_.facts = {{"sys_vendor", c.vendor}, {"product_name", c.product}, {"bios_version", c.bios}};
    facts_.sku = c.sku;
    facts_.brand = c.brand;
    LedConfigFiles files(root_.string(), facts_);
    std::string doc;
    int rc = files.find_led_config(doc, false);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(fs::path(doc), root_ / c.doc);
    }
  }
}

TEST_F(LedFilesTest, UnreadableDieKindLeavesTheSkuRuleOut) {
  write_selection_tree();
  facts_.facts = {{"sys_vendor", "ACME"}, {"product_name", "Acme R7"}, {"bios_version", "1"}};
  // BIOS "1" rules out r7_new_bios. The sku condition is then dropped because it cannot be read,
  // and r7_xcc, which has no other condition, matches ahead of r7_gen4 and r7_other.
  facts_.sku_result = -5;
  LedConfigFiles files(root_.string(), facts_);
  std::string doc;
  ASSERT_EQ(files.find_led_config(doc, false), 0);
  EXPECT_EQ(fs::path(doc), root_ / "acme/R7/r7_xcc.yaml");
  EXPECT_TRUE(log_.has("Failed to get cpu sku"));
}

TEST_F(LedFilesTest, ProductNameWithADotConsultsTheVendorFolderIndex) {
  write_selection_tree();
  // The acme folder has no index.yaml of its own, so the search ends with -2 and does not fall
  // back to a product file.
  facts_.facts = {{"sys_vendor", "ACME"}, {"product_name", "Acme 1.5"}};
  LedConfigFiles files(root_.string(), facts_);
  std::string doc;
  EXPECT_EQ(files.find_led_config(doc, false), -2);
  EXPECT_TRUE(log_.has("Missing index.yaml in"));
}

// The codes separate two kinds of trouble: -22 for YAML that parses but has the wrong structure or
// names an unknown fact, -5 for text that cannot be parsed. An unclosed regular expression such as
// "([" counts as the second kind.
TEST_F(LedFilesTest, IndexFilesOfTheWrongShape) {
  write("vendor.yaml", "vendors:\n  v: [\"V\"]\n");
  struct {
    const char* index;
    int rc;
    const char* message;
  } cases[] = {
      {"other: 1\n", -22, "Invalid index.yaml header format in"},
      {"index: [a, b]\n", -22, "Invalid index.yaml index format in"},
      {"index:\n  a: {}\n", -22, "Invalid index.yaml attribute format in"},
      {"index:\n  a: 3\n", -22, "Invalid index.yaml attribute format in"},
      {"index:\n  a:\n    sysinfo:\n      no_such_fact: x\n", -22, "Failed to get sysinfo attr no_such_fact"},
      {"index:\n  a:\n    cpu_gen: \"([\"\n", -5, "Failed to parse"},
      {"index: [\n", -5, "Failed to parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Each round overwrites the index of the same product folder, and a new LedConfigFiles then
    // reads it.
    write("v/P/index.yaml", c.index);
    facts_.facts = {{"sys_vendor", "V"}, {"product_name", "P"}};
    LedConfigFiles files(root_.string(), facts_);
    std::string doc;
    EXPECT_EQ(files.find_led_config(doc, false), c.rc);
    EXPECT_TRUE(log_.has(c.message));
  }
}

TEST_F(LedFilesTest, VendorListProblems) {
  facts_.facts = {{"sys_vendor", "V"}, {"product_name", "P"}};
  {
    // A missing folder gives -2, while an existing folder without its vendor list gives -5.
    LedConfigFiles files((root_ / "absent").string(), facts_);
    std::string folder;
    EXPECT_EQ(files.find_led_vendor(folder, "V"), -2);
    EXPECT_TRUE(log_.has("Missing vendor list in"));
  }
  LedConfigFiles files(root_.string(), facts_);
  std::string folder;
  EXPECT_EQ(files.find_led_vendor(folder, "V"), -5);  // folder without "vendor.yaml"
  EXPECT_TRUE(log_.has("Failed to parse"));
  write("vendor.yaml", "others: {}\n");
  // The same object failed with -5 a moment ago, so the list is read again on each call and a
  // corrected file takes effect without a restart. A list without a "vendors" key counts as one
  // that supports nobody.
  EXPECT_EQ(files.find_led_vendor(folder, "V"), -2);
  EXPECT_TRUE(log_.has("Not a LED supported vendor \"V\""));
}

TEST_F(LedFilesTest, ProductDocumentOverDefaultDocument) {
  write("vendor.yaml", "vendors:\n  v: [\"V\"]\n");
  // The default fills in nearly every setting, so that the checks below can tell what a product
  // document overrides, extends or leaves alone.
  write("v/default.yaml",
        "vendor: V\nproduct: base\nenabled_cmd: \"ipmitool raw 0x30 0x70 0x0c 0\"\n"
        "init_all_led: true\nslot_id_offset: 4\nuse_conf_addr: true\n"
        "led_bdf: [0x170000]\n"
        "led_state:\n  pwr: {off: 3, on: 1, blink: 2}\n  attn: {off: 0xC0, on: 0x40, blink: 0x80}\n"
        "special_pattern:\n  locate:\n    - pwr: [on, 250]\n    - pwr: [off, 250]\n"
        "  rebuild:\n    - attn: [on, 500]\n    - attn: [off, 500]\n");
  // Most scalars are left out on purpose, to show that they fall back to empty or false and not to
  // the default document's values. "On", "BLINK" and "Locate" show that states and pattern names
  // are read without regard to case.
  write("v/P1.yaml",
        "product: P1\nled_bdf: [0x10000180000, 0x190100]\n"
        "use_conf_pattern: true\n"
        "led_pattern:\n  failure: {pwr: off, attn: On}\n  locate: {pwr: BLINK}\n"
        "special_pattern:\n  Locate:\n    - pwr: [on, 300]\n    - pwr: [off, 300]\n"
        "reset_pattern_before_set: locate\n");
  facts_.facts = {{"sys_vendor", "V"}, {"product_name", "P1"}};
  LedConfigFiles files(root_.string(), facts_);
  kvapi::LedConfig conf;
  ASSERT_EQ(files.read_led_config(conf), 0);
  EXPECT_TRUE(log_.has("Read V default LED config"));
  EXPECT_TRUE(log_.has("Read product LED config: "));

  // Neither document mentions auto_import, yet it is on after the read.
  EXPECT_TRUE(conf.auto_import());
  // Scalars come from the product document, its defaults included.
  EXPECT_EQ(conf.vendor(), "");
  EXPECT_EQ(conf.product(), "P1");
  EXPECT_EQ(conf.enabled_cmd(), "");
  EXPECT_FALSE(conf.init_all_led());
  EXPECT_EQ(conf.slot_id_offset(), 0u);
  EXPECT_FALSE(conf.use_conf_addr());
  // Lists accumulate, default first; bit 40 travels in the domain.
  ASSERT_EQ(conf.led_bdf_size(), 3);
  EXPECT_EQ(conf.led_bdf(0), 0x170000u);
  EXPECT_EQ(conf.led_domain(0), 0u);
  // The packed address 0x10000180000 is split at bit 24: the low part 0x180000 goes to led_bdf and
  // the rest, 0x10000, to led_domain. Both lists must stay the same length, as an index pairs
  // their entries.
  EXPECT_EQ(conf.led_bdf(1), 0x180000u);
  EXPECT_EQ(conf.led_domain(1), 0x10000u);
  EXPECT_EQ(conf.led_bdf(2), 0x190100u);
  EXPECT_EQ(conf.led_domain(2), 0u);
  // The default's register values survive the product's use_conf_addr false.
  EXPECT_EQ(conf.pwr_state().at(kvapi::LS_ON), 1u);
  EXPECT_EQ(conf.attn_state().at(kvapi::LS_BLINK), 0x80u);
  // Patterns of the product; missing texts read as off.
  ASSERT_EQ(conf.pattern_size(), 6);
  // The document spells out only failure and locate, but all six named patterns get an entry;
  // LP_NONE gets none.
  EXPECT_FALSE(conf.pattern().contains(kvapi::LP_NONE));
  EXPECT_EQ(conf.pattern().at(kvapi::LP_FAILURE).attn(), kvapi::LS_ON);
  EXPECT_EQ(conf.pattern().at(kvapi::LP_LOCATE).pwr(), kvapi::LS_BLINK);
  EXPECT_EQ(conf.pattern().at(kvapi::LP_LOCATE).attn(), kvapi::LS_OFF);
  EXPECT_TRUE(log_.has("Missing LED config key \"[led_pattern][normal][pwr]\""));
  // The product's locate replaces the default's; rebuild survives. Steps round up.
  const auto& locate = conf.special_pattern().at(kvapi::LP_LOCATE);
  ASSERT_EQ(locate.pattern_steps_size(), 2);
  // 300 ms is 2.4 ticks of 125 ms and becomes three, 375 ms. Two such steps make 750 ms and still
  // fit in the cycle.
  EXPECT_EQ(locate.pattern_steps(0).ms(), 375u);
  EXPECT_EQ(locate.pattern_steps(0).stat(), kvapi::LS_ON);
  EXPECT_EQ(locate.pattern_steps(1).ms(), 375u);
  EXPECT_EQ(locate.pattern_steps(1).stat(), kvapi::LS_OFF);
  EXPECT_EQ(conf.special_pattern().at(kvapi::LP_REBUILD).pattern_steps(0).type(), kvapi::LT_ATTN);
  EXPECT_EQ(conf.reset_pattern_before_set(), "locate");
}

TEST_F(LedFilesTest, DefaultAloneIsEnoughAndProductFailuresAreReported) {
  write("vendor.yaml", "vendors:\n  v: [\"V\"]\n");
  write("v/default.yaml", "vendor: V\n");
  facts_.facts = {{"sys_vendor", "V"}, {"product_name", "Nothing"}};
  LedConfigFiles files(root_.string(), facts_);
  kvapi::LedConfig conf;
  EXPECT_EQ(files.read_led_config(conf), 0);
  EXPECT_EQ(conf.vendor(), "V");
  // "slot_id_offset" of -1 is not an unsigned number.
  write("v/Nothing.yaml", "slot_id_offset: -1\n");
  kvapi::LedConfig conf2;
  // A product document that exists but cannot be read fails the whole read; the good default does
  // not stand in for it.
  EXPECT_EQ(files.read_led_config(conf2), -5);
  EXPECT_TRUE(log_.has("Failed to parse"));
  fs::remove(root_ / "v/default.yaml");
  fs::remove(root_ / "v/Nothing.yaml");
  kvapi::LedConfig conf3;
  // The vendor is still listed, but with neither a default nor a product document there is nothing
  // to read.
  EXPECT_EQ(files.read_led_config(conf3), -2);
}

TEST_F(LedFilesTest, SpecialPatternsThatAreRefused) {
  write("doc.yaml",
        "special_pattern:\n"
        "  locate:\n    - pwr: [on, 500]\n    - pwr: [off, 501]\n"       // 500 + 625 > 1000
        "  failure:\n    - attn: [on, 0]\n    - attn: [off, 250]\n"     // shorter than a tick
        "  rebuild:\n    - attn: [on, -300]\n"                          // negative
        "  hotspare:\n    - pwr: [on, 2147483647]\n"                    // no wrap to a short step
        "  missing:\n    - pwr: [on, 100, 3]\n"                         // three items
        "  normal:\n    - {pwr: [on, 500], attn: [on, 500]}\n");        // two entries
  kvapi::LedConfig conf;
  // An entry placed beforehand shows that a refused locate neither replaces nor empties what was
  // already there.
  auto& keep = (*conf.mutable_special_pattern())[kvapi::LP_LOCATE];
  auto* step = keep.add_pattern_steps();
  step->set_ms(125);
  // A refused pattern is logged and skipped while the load itself still returns 0, so callers
  // cannot learn of it from the return code.
  ASSERT_EQ(LedConfigFiles::load_led_document(conf, path("doc.yaml"), true), 0);
  // The earlier locate entry stays, nothing else was taken.
  ASSERT_EQ(conf.special_pattern_size(), 1);
  EXPECT_EQ(conf.special_pattern().at(kvapi::LP_LOCATE).pattern_steps(0).ms(), 125u);
  EXPECT_TRUE(log_.has("\"locate\" special pattern period exceed 1000ms"));
  EXPECT_TRUE(log_.has("\"failure\" special pattern step0 lasts 0ms, less than one 125ms tick"));
  EXPECT_TRUE(log_.has("\"rebuild\" special pattern step0 lasts -300ms"));
  EXPECT_TRUE(log_.has("\"hotspare\" special pattern period exceed 1000ms"));
  EXPECT_TRUE(log_.has("Unmatched arg number of \"missing\" special pattern step0"));
  EXPECT_TRUE(log_.has("Unknown format of \"normal\" special pattern"));
}

TEST_F(LedFilesTest, ExactlyOneSecondIsAllowed) {
  // 500 ms is exactly four ticks, so nothing is rounded and the two steps fill the eight ticks of
  // the cycle. The limit is inclusive; one millisecond more in a step would round it to 625 ms and
  // get the pattern refused.
  write("doc.yaml", "special_pattern:\n  locate:\n    - pwr: [on, 500]\n    - pwr: [off, 500]\n");
  kvapi::LedConfig conf;
  ASSERT_EQ(LedConfigFiles::load_led_document(conf, path("doc.yaml"), true), 0);
  EXPECT_EQ(conf.special_pattern().at(kvapi::LP_LOCATE).pattern_steps_size(), 2);
}

TEST_F(LedFilesTest, MissingKeysAreLoggedUnlessQuiet) {
  write("doc.yaml", "use_conf_addr: true\nled_state:\n  pwr: {on: 1}\n");
  // The last argument silences reports of missing keys; the values read are not affected by it.
  kvapi::LedConfig quiet;
  ASSERT_EQ(LedConfigFiles::load_led_document(quiet, path("doc.yaml"), true), 0);
  EXPECT_FALSE(log_.has("Missing LED config key"));
  kvapi::LedConfig loud;
  ASSERT_EQ(LedConfigFiles::load_led_document(loud, path("doc.yaml"), false), 0);
  EXPECT_TRUE(log_.has("Missing LED config key \"vendor\""));
  EXPECT_TRUE(log_.has("Missing LED config key \"[led_state][pwr][off]\""));
  // This key is optional, so its absence is not reported even when the load is not quiet.
  EXPECT_FALSE(log_.has("Missing LED config key \"reset_pattern_before_set\""));
  EXPECT_EQ(loud.pwr_state().at(kvapi::LS_ON), 1u);
  // at() needs the key to exist, so this also shows that a missing state is stored as 0 and not
  // left out of the map.
  EXPECT_EQ(loud.pwr_state().at(kvapi::LS_OFF), 0u);
}

TEST_F(LedFilesTest, SampleFilesOfTheEmulatedMachine) {
  ASSERT_EQ(kavro::emu::install_led_samples(root_.string()), 0);
  struct {
    const char* sku;
    const char* product;
    uint64_t first_slot_port;
  } cases[] = {{"none", "Emulated Server", 0x100}, {"xcc", "Emulated Server XCC", 0x10000000100}};
  // Vendor and product name are the same in both rounds; only the CPU sku differs, so it alone
  // decides which sample document is chosen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sku);
    facts_.facts = {{"sys_vendor", kavro::emu::EMU_LED_SYS_VENDOR},
                    {"product_name", kavro::emu::EMU_LED_PRODUCT_NAME}};
    facts_.sku = c.sku;
    LedConfigFiles files(root_.string(), facts_);
    kvapi::LedConfig conf;
    ASSERT_EQ(files.read_led_config(conf), 0);
    EXPECT_EQ(conf.product(), c.product);
    ASSERT_EQ(conf.led_bdf_size(), 4);
    // The domain is widened to 64 bits before the shift, because 0x10000 << 24 does not fit in 32.
    // For the XCC sample this rebuilds 0x10000000100 from 0x100 and 0x10000.
    EXPECT_EQ(conf.led_bdf(0) | (uint64_t{conf.led_domain(0)} << 24), c.first_slot_port);
    EXPECT_EQ(conf.slot_id_offset(), 1u);
    EXPECT_TRUE(conf.special_pattern().contains(kvapi::LP_LOCATE));  // from the default
    std::string why;
    // The files shipped as samples must also satisfy the check that the manager applies before it
    // accepts a configuration.
    EXPECT_EQ(kavro::led::check_led_config(conf, why), 0) << why;
  }
}
