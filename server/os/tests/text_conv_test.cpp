/*
 * Checks the conversion between UTF-8 and UTF-16 text in both directions, including null and
 * ill-formed input.
 */
#include "kavro/os/text_conv.h"

#include <gtest/gtest.h>

using kavro::os::multibyte_to_wide;
using kavro::os::wide_to_multibyte;
using kavro::os::wstring;

// The 19 bytes become 11 code units, since the rocket needs a surrogate pair. The literal is split
// before "e" because a hex escape would otherwise swallow that letter.
TEST(TextConv, NonAsciiRoundTripHasTheExpectedCodeUnits) {
  // "Grüße 日本 🚀": ü U+00FC, ß U+00DF, 日 U+65E5, 本 U+672C, 🚀 U+1F680 = D83D DE80.
  const char* utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80";
  wstring wide = multibyte_to_wide(utf8, CP_UTF8);
  const WCHAR expected[] = {u'G', u'r', 0x00FC, 0x00DF, u'e', u' ', 0x65E5, 0x672C, u' ', 0xD83D, 0xDE80};
  // The expected array has no terminator, so this also shows that size() does not count one.
  ASSERT_EQ(wide.size(), std::size(expected));
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i], expected[i]) << i;
  EXPECT_EQ(wide_to_multibyte(wide.c_str(), CP_UTF8), utf8);
}

TEST(TextConv, EmptyAndNullTextsGiveEmptyTexts) {
  EXPECT_TRUE(multibyte_to_wide("", CP_UTF8).empty());
  EXPECT_TRUE(multibyte_to_wide(nullptr, CP_UTF8).empty());
  const WCHAR empty[] = {0};
  EXPECT_TRUE(wide_to_multibyte(empty, CP_UTF8).empty());
  EXPECT_TRUE(wide_to_multibyte(nullptr, CP_UTF8).empty());
}

// Each bad unit turns into one U+FFFD and its neighbours survive; in UTF-8 that character is EF BF
// BD.
TEST(TextConv, IllFormedInputBecomesReplacementCharacter) {
  // A lone continuation byte and a lone high surrogate.
  wstring wide = multibyte_to_wide("a\x80z", CP_UTF8);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[1], 0xFFFD);
  const WCHAR lone[] = {u'a', 0xD800, u'z', 0};
  EXPECT_EQ(wide_to_multibyte(lone, CP_UTF8), "a\xEF\xBF\xBDz");
}
