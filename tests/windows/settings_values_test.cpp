#include "windows/settings_values.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "support/temp_home.h"

using settings::SignIn;
using settings::SignInReading;

namespace {

// A folder name the settings would store altered is refused, never kept changed.
TEST(SettingsValues, FolderNamesThatCannotBeKeptExactly) {
  struct Case {
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"/home/me/Pictures/Shots", true},
      {"/home/me/My Shots", true},
      {"/home/me/Bilder/\xC3\x9C"
       "bersicht",
       true},
      {"/home/me/caf\xE9", false},  // Latin-1, not UTF-8
      {"/home/me/\xFF\xFE", false},
      {"/home/me/half\xC3", false},  // a cut sequence
      {"/home/me/Shots ", false},    // trailing space: trimmed by the settings
      {"/home/me/Shots\t", false},
      {"/home/me/Shots\xE2\x80\x83", false},  // EM SPACE is White_Space too
      {" /home/me/Shots", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto kept = settings_values::folder_text(c.bytes);
    EXPECT_EQ(kept.has_value(), c.kept) << c.bytes;
    if (kept) {
      EXPECT_EQ(*kept, c.bytes);
    }
  }
}

TEST(SettingsValues, ADialogNameMadeFromBadBytesIsRefused) {
  testing_support::TempHome home;
  const QString real = QString::fromStdString((home.path() / "Sh\xEF\xBF\xBDts").string());
  ASSERT_TRUE(QDir().mkpath(real));  // a real U+FFFD in a name is kept
  EXPECT_EQ(settings_values::storable_folder(real), real.toStdString());
  // What a dialog shows for the bytes "Sh\xE9ts": the name it gives names nothing.
  const QString decoded = QFile::decodeName(QByteArray((home.path().string() + "/Sh\xE9tz").c_str()));
  EXPECT_FALSE(settings_values::storable_folder(decoded));
  EXPECT_FALSE(settings_values::storable_folder(QStringLiteral("/tmp/Shots ")));
}

TEST(SettingsValues, HeaderCompositionDropsControlsAndTheNamesColons) {
  struct Case {
    SignIn kind;
    const char* name;
    const char* value;
    const char* header;
  };
  const Case cases[] = {
      {SignIn::Bearer, "", "abcd", "Authorization: Bearer abcd"},
      {SignIn::Bearer, "", "ab\rcd\x01", "Authorization: Bearer abcd"},
      {SignIn::Bearer, "", "\x7f", ""},
      {SignIn::Other, "X-API-Key", "k\r\ney", "X-API-Key: key"},
      {SignIn::Other, "X-API:Key", "v", "X-APIKey: v"},
      {SignIn::Other, "X\tKey\xC2\x85", "v\xC2\x9Fw", "XKey: vw"},  // tab and C1 controls
      {SignIn::Other, " Token ", " a: b ", "Token: a: b"},          // a colon in the value stays
      {SignIn::Other, ":", "", ""},
      {SignIn::Other, "", "value", ": value"},
      {SignIn::None, "X-API-Key", "v", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settings_values::compose_header(c.kind, c.name, c.value), c.header) << c.name << "|" << c.value;
  // A composed header reads back as the same name and value.
  const SignInReading back = settings::read_sign_in(settings_values::compose_header(SignIn::Other, "A:B", "c:d"));
  EXPECT_EQ(back.name, "AB");
  EXPECT_EQ(back.value, "c:d");
}

}  // namespace
