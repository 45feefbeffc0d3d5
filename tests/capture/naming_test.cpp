/*
 * Checks how a file name template, a fixed time, an app name and a window title become a file stem
 * that can be used as a name. The table covers placeholders, replaced characters, trimming and
 * reserved device names; the later tests cover the limits on length and input that is not valid
 * text.
 */
#include "capture/naming.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

base::LocalTime at(int y, int mo, int d, int h, int mi, int s) {
  base::LocalTime t;
  // struct tm counts years from 1900 and months from 0.
  t.tm.tm_year = y - 1900;
  t.tm.tm_mon = mo - 1;
  t.tm.tm_mday = d;
  t.tm.tm_hour = h;
  t.tm.tm_min = mi;
  t.tm.tm_sec = s;
  return t;
}

// Six different values, so swapped fields show, and single digits, so missing zero padding does
// too.
const base::LocalTime T = at(2026, 3, 4, 5, 6, 7);

struct Case {
  const char* tmpl;
  const char* app;
  const char* title;
  const char* stem;
};

TEST(FileStem, RulesTable) {
  // A blank template falls back to the date, time and window. Unknown placeholders stay as
  // written: in "{a{date}" the name runs from the first brace to the closing one, "a{date", which
  // is unknown. A device name counts with or without an extension, but only as a whole:
  // "Com1.report" gets an underscore, "COM10" does not.
  const Case cases[] = {
      {"{date}_{time}_{window}", "chrome", "", "2026-03-04_05-06-07_chrome"},
      {"", "chrome", "", "2026-03-04_05-06-07_chrome"},
      {"   ", "chrome", "", "2026-03-04_05-06-07_chrome"},
      {"{date}_{time}_{window}", "", "", "2026-03-04_05-06-07_"},
      {"{year}{month}{day}-{hour}{minute}{second}", "", "", "20260304-050607"},
      {"{Date} {nope} {}", "x", "", "{Date} {nope} {}"},
      {"a{date", "x", "", "a{date"},
      {"{a{date}", "x", "", "{a{date}"},
      {"{title}", "", "docs: a/b", "docs- a-b"},
      {"<>:\"/\\|?*", "", "", "---------"},
      {"tab\there\x7f", "", "", "tab-here-"},
      {"...", "", "", "Screenshot"},
      {" . . ", "", "", "Screenshot"},
      {"name. ..", "", "", "name"},
      {"  spaced  ", "", "", "spaced"},
      {"con", "", "", "_con"},
      {"Com1.report", "", "", "_Com1.report"},
      {"lpt9", "", "", "_lpt9"},
      {"NUL.txt", "", "", "_NUL.txt"},
      {"console", "", "", "console"},
      {"COM10", "", "", "COM10"},
      {"{window}", "Café ☕ 写真", "", "Café ☕ 写真"},
      {"../../etc/passwd", "", "", "..-..-etc-passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(naming::file_stem(c.tmpl, T, c.app, c.title), c.stem) << "template " << c.tmpl;
}

TEST(FileStem, TitleGivesOnlyItsFirst60Characters) {
  const std::string title(100, 'x');
  EXPECT_EQ(naming::file_stem("{title}", T, "", title), std::string(60, 'x'));
  // Characters, not bytes: sixty two-byte letters survive whole.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "é";
  EXPECT_EQ(base::char_count(naming::file_stem("{title}", T, "", accents)), 60u);
}

TEST(FileStem, LengthIsBoundedInCharactersAndBytes) {
  EXPECT_EQ(naming::file_stem(std::string(300, 'a'), T, "", "").size(), 150u);
  // The cut leaves "con" followed by dots; the dots are trimmed from the end, and the device name
  // still gets its underscore.
  EXPECT_EQ(naming::file_stem("con" + std::string(300, '.'), T, "", ""), "_con");
  // 150 four-byte characters would make a 600-byte name: the stem stops at
  // 200 bytes on a character boundary.
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "😀";
  const std::string stem = naming::file_stem(emoji, T, "", "");
  // 200 / 4 = 50 whole characters.
  EXPECT_EQ(stem.size(), 200u);
  EXPECT_TRUE(base::is_utf8(stem));
  std::string mixed = "ab";
  for (int i = 0; i < 100; ++i) mixed += "€";  // three bytes each: 2 + 66 * 3 = 200
  EXPECT_EQ(naming::file_stem(mixed, T, "", "").size(), 200u);
  // Now three single bytes come first: 3 + 65 * 3 = 198, and one more sign would make 201.
  EXPECT_EQ(naming::file_stem("a" + mixed, T, "", "").size(), 198u);
}

TEST(FileStem, NeverEmptyNorASlashWhateverTheInput) {
  // Slashes come from the template, the app name and the title alike, next to bytes that are not
  // UTF-8 and bare control characters.
  const char* odd[] = {"/", "{window}", "\xff\xfe", "{title}/{window}", "\n\r"};
  for (const char* t : odd) {
    const std::string stem = naming::file_stem(t, T, "/", "..//..");
    EXPECT_FALSE(stem.empty());
    EXPECT_EQ(stem.find('/'), std::string::npos) << stem;
    EXPECT_TRUE(base::is_utf8(stem));
  }
}

}  // namespace
