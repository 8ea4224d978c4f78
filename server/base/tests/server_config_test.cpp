/*
 * Checks how options are read from a file of [section] headers and name=value lines and laid over
 * built-in defaults. KavroServerConfig is given a path and answers get_bool by option name, with
 * the options taken from the section global. OptionStore is also tested directly: load fills a
 * flat map whose keys join section and option with a hyphen, and merge_file adds a file to options
 * already held. A table of small files takes the reading rules one by one through the option tcc.
 */
#include "kavro/base/server_config.h"

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"

namespace kavro {
namespace {

using testing::LogCapture;
using testing::TempDir;

TEST(KavroServerConfig, MissingFileKeepsEveryDefault) {
  TempDir dir;
  LogCapture log;
  KavroServerConfig config(dir.file("kavroserver.conf"));
  EXPECT_TRUE(config.get_bool("tcc"));
  EXPECT_TRUE(config.get_bool("hags"));
  EXPECT_FALSE(config.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("intel_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("enable_ssl"));
  EXPECT_FALSE(config.get_bool("enable_ctlr_breaker"));
  // An unknown name answers false instead of failing, so a misspelt option looks the same as one
  // that is switched off.
  EXPECT_FALSE(config.get_bool("no_such_option"));
  EXPECT_TRUE(log.has("debug [KavroServerConfig] fail to load config"));
}

TEST(KavroServerConfig, DefaultTextsOfTheOptionsWithoutReader) {
  auto defaults = KavroServerConfig::built_in_defaults();
  ASSERT_EQ(defaults.size(), 1u);
  const auto& global = defaults.at("global");
  // Adding or removing a default changes this count, so the test has to be adapted along with the
  // list.
  EXPECT_EQ(global.size(), 10u);
  EXPECT_EQ(global.at("root_ca"), "/etc/kavro/ssl/ca.crt");
  EXPECT_EQ(global.at("server_crt"), "/etc/kavro/ssl/server.crt");
  EXPECT_EQ(global.at("server_key"), "/etc/kavro/ssl/server.key");
  EXPECT_EQ(global.at("target_ctlr_id"), "0");
}

// tcc is true by default, which matters when reading the table. A row expecting false shows that
// the line was read and applied, while a row expecting true may also mean that the line was
// ignored, as with a comment or another section.
struct BoolCase {
  const char* name;
  const char* text;  // file content
  bool tcc;          // what get_bool("tcc") answers
};

class OptionFileBool : public ::testing::TestWithParam<BoolCase> {};

TEST_P(OptionFileBool, ReadsTcc) {
  TempDir dir;
  KavroServerConfig config(dir.write("kavroserver.conf", GetParam().text));
  EXPECT_EQ(config.get_bool("tcc"), GetParam().tcc) << GetParam().text;
}

// Among these texts only 1 and "true" in any letter case switch the option on. With white space
// removed, " t c c = f a l s e " becomes tcc=false, and "true # on" becomes true#on, which is not
// true and so reads as false. In BadLinesSkipped the unclosed header, the line without a name and
// the two lines without an equals sign are passed over, and the last line still counts.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionFileBool,
    ::testing::Values(BoolCase{"UpperCaseTrue", "[global]\ntcc=TRUE\n", true},
                      BoolCase{"MixedCaseTrue", "[global]\ntcc=True\n", true},
                      BoolCase{"One", "[global]\ntcc=1\n", true},
                      BoolCase{"YesIsFalse", "[global]\ntcc=yes\n", false},
                      BoolCase{"EmptyIsFalse", "[global]\ntcc=\n", false},
                      BoolCase{"Zero", "[global]\ntcc=0\n", false},
                      BoolCase{"LowerCaseFalse", "[global]\ntcc=false\n", false},
                      // white space is removed everywhere, also inside words
                      BoolCase{"WhiteSpaceInsideWords", "[global]\n t c c = f a l s e \n", false},
                      BoolCase{"WhiteSpaceInTheSectionName", "[ global ]\ntcc=false\n", false},
                      // options before any section belong to the empty section
                      BoolCase{"OptionBeforeAnySection", "tcc=false\n[global]\n", true},
                      // comments: "#" first is a comment, later it is part of the value
                      BoolCase{"CommentLine", "[global]\n   # tcc=false\n", true},
                      BoolCase{"CommentAfterTheValue", "[global]\ntcc=true # on\n", false},
                      // the first occurrence wins
                      BoolCase{"FirstOccurrenceWins", "[global]\ntcc=false\ntcc=true\n", false},
                      // another section does not count
                      BoolCase{"OtherSection", "[other]\ntcc=false\n", true},
                      // bad lines are skipped, the good ones still count
                      BoolCase{"BadLinesSkipped", "[global\n=false\ngarbage\n[global]\nhags\ntcc=false", false},
                      // the last line needs no line feed; a trailing one is fine
                      BoolCase{"NoFinalLineFeed", "[global]\ntcc=0", false}),
    [](const ::testing::TestParamInfo<BoolCase>& info) { return std::string(info.param.name); });

TEST(OptionStore, WindowsLineEndsAndBlankLinesParseLikePlainOnes) {
  TempDir dir;
  OptionStore::Entries plain, windows;
  ASSERT_TRUE(OptionStore::load(dir.write("a.conf", "[global]\ntcc=false\nhags=1\n"), plain));
  // A carriage return left on a line would end up in the value, giving "1\r" instead of "1", and
  // the two maps would differ.
  ASSERT_TRUE(OptionStore::load(dir.write("b.conf", "\r\n[global]\r\n\r\ntcc=false\r\n\r\nhags=1\r\n\r\n"), windows));
  EXPECT_EQ(plain, windows);
  // Comparing with a written-out map as well rules out that both files were merely read wrongly in
  // the same way.
  EXPECT_EQ(plain, (OptionStore::Entries{{"global-tcc", "false"}, {"global-hags", "1"}}));
}

TEST(OptionStore, ValueKeepsFurtherEqualsSignsAndEmptySectionNames) {
  TempDir dir;
  OptionStore::Entries entries;
  ASSERT_TRUE(OptionStore::load(dir.write("a.conf", "a=b\n[]\nc=\n[global]\nroot_ca=x=y==\n"), entries));
  // A line is split at its first equals sign, so root_ca=x=y== keeps x=y== as its value. The
  // option before any header and the one under [] both get the empty section name, hence the keys
  // that start with a hyphen. The line c= is stored with an empty value and not left out; for a
  // switch that means false, not the default.
  EXPECT_EQ(entries, (OptionStore::Entries{{"-a", "b"}, {"-c", ""}, {"global-root_ca", "x=y=="}}));
}

TEST(OptionStore, MergeAddsNewOptionsAndKeepsStoreOnFailure) {
  TempDir dir;
  OptionStore store({{"global", {{"tcc", "true"}}}});
  // A file that cannot be read makes merge_file return false and leaves the held options alone.
  // The same store then accepts the next file, which adds new_switch and leaves tcc as it was
  // because the file does not name it.
  EXPECT_FALSE(store.merge_file(dir.file("missing.conf")));
  EXPECT_TRUE(store.get_bool("global", "tcc"));
  EXPECT_TRUE(store.merge_file(dir.write("a.conf", "[global]\nnew_switch=1\n")));
  EXPECT_TRUE(store.get_bool("global", "new_switch"));
  EXPECT_TRUE(store.get_bool("global", "tcc"));
}

}  // namespace
}  // namespace kavro
