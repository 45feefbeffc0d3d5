/*
 * Checks how the settings record is turned into text and back, how the sign-in helpers take a
 * header line apart and compose it, and how the settings file is loaded, saved and updated. The
 * text and sign-in tests are tables run through one loop and touch no disk. The file tests share a
 * fixture that gives each test its own temporary home, which the settings path follows through
 * QUARLOX_HOME. They also share process-wide state, the SAVING_ALLOWED flag and the global
 * settings record, so a test that changes either puts it back before it ends. Loading only reports
 * whether saving may go on; the flag has to be set from that result before a save will honour it.
 */
#include "services/settings.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "base/fs.h"

#include "support/temp_home.h"

using settings::Glass;
using settings::HostKind;
using settings::Settings;
using settings::SignIn;
using settings::SignInReading;

namespace fs = std::filesystem;
using testing_support::TempHome;

namespace {

// The text is compared byte for byte, so key order, the two-space indent and the missing newline
// after the last brace are all part of what is checked. The key run_as_admin belongs to the field
// unused_elevated; the two names differ, and a renamed field must not rename the key. The file
// tests also use this text as the content a save of the defaults must leave on disk.
const char* const DEFAULT_FILE =
    "{\n"
    "  \"hotkey\": \"ctrl+alt+KeyW\",\n"
    "  \"save_folder\": \"\",\n"
    "  \"monthly_folders\": true,\n"
    "  \"file_name\": \"{date}_{time}_{window}\",\n"
    "  \"host\": \"imgur\",\n"
    "  \"imgur_client_id\": \"\",\n"
    "  \"catbox_userhash\": \"\",\n"
    "  \"custom_url\": \"\",\n"
    "  \"custom_field\": \"file\",\n"
    "  \"custom_header\": \"\",\n"
    "  \"custom_link_path\": \"\",\n"
    "  \"run_as_admin\": false,\n"
    "  \"theme\": \"voruzu\",\n"
    "  \"animations\": true,\n"
    "  \"glass\": \"off\",\n"
    "  \"read_text\": true\n"
    "}";

// The mask 07777 keeps the permission bits with set-user, set-group and sticky, so a stray special
// bit also fails a comparison with 0600. A path that cannot be examined gives 0, which equals none
// of the modes expected here. A link is followed to its target, so a test that cares about links
// has to check the entry's type as well.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every test starts with saving allowed and leaves it so.
class SettingsFile : public ::testing::Test {
 protected:
  // The flag is a process-wide variable, not part of the fixture, so a value left by one test
  // would otherwise decide whether saves work in the next one. Setting it on both sides also
  // covers a test that stopped early at a failed ASSERT.
  void SetUp() override { settings::SAVING_ALLOWED = true; }
  void TearDown() override { settings::SAVING_ALLOWED = true; }
  // GoogleTest builds a new fixture object for each test, so no settings file, log or temporary
  // file passes from one test to another. As a member it exists before SetUp runs and is destroyed
  // only after TearDown.
  TempHome home;
};

}  // namespace

// ---- the file's text ------------------------------------------------------------

TEST(SettingsText, DefaultRecordIsWrittenByteExactly) { EXPECT_EQ(settings::serialise(Settings{}), DEFAULT_FILE); }

TEST(SettingsText, TextsUseStandardEscapesAndKeepUtf8) {
  Settings s;
  s.file_name = "a\"b\\c/d\n\t\r\b\f\x01\x1f\x7f é 日本";
  const std::string text = settings::serialise(s);
  EXPECT_NE(text.find(R"("file_name": "a\"b\\c/d\n\t\r\b\f\u0001\u001f)"
                      "\x7f é 日本\",\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(settings::parse(text).value(), s);
}

// Writing never fails on bad bytes: the single byte 0xff becomes U+FFFD, three bytes in UTF-8. The
// round trip is therefore lossy here, and what is read back is the replaced text, not the
// original. Reading is stricter, since a file with a raw 0xff inside a string is refused in the
// test of unreadable texts below.
TEST(SettingsText, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  Settings s;
  s.hotkey = "ctrl+\xff";
  const std::string text = settings::serialise(s);
  EXPECT_NE(text.find("\"hotkey\": \"ctrl+\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_EQ(settings::parse(text).value().hotkey, "ctrl+\xEF\xBF\xBD");
}

// Each value differs from its default, so a field forgotten by the writer or the reader comes back
// as the default and breaks the comparison. The values are also ones that reading leaves alone: a
// hotkey that is not blank, a known theme key and a header already in its "Name: value" form.
TEST(SettingsText, EveryFieldSurvivesAWriteAndARead) {
  Settings s;
  s.hotkey = "shift+super+KeyA";
  s.save_folder = "/tmp/shots";
  s.monthly_folders = false;
  s.file_name = "{app}";
  s.host = HostKind::Custom;
  s.imgur_client_id = "id";
  s.catbox_userhash = "hash";
  s.custom_url = "https://example.com/up";
  s.custom_field = "image";
  s.custom_header = "X-Key: v";
  s.custom_link_path = "data.link";
  s.unused_elevated = true;
  s.theme = "system";
  s.animations = false;
  s.glass = Glass::Strong;
  s.read_text = false;
  EXPECT_EQ(settings::parse(settings::serialise(s)).value(), s);
}

// What a settings text reads as: nullopt = not parsable, else a check on the record.
struct ParseCase {
  const char* name;
  std::string text;
  // An empty std::function converts to false, and the loop uses that to tell a refused text from a
  // readable one. A text that reads as plain defaults therefore needs the do-nothing lambda
  // "same", because {} would mean the opposite.
  std::function<void(Settings&)> expected;  // applied to the defaults; empty = not parsable
};

// The rows separate three outcomes. A wrong kind of value, an unknown host or a repeated known key
// refuses the whole text. An unknown glass string, a blank hotkey or an unknown theme falls back
// to the default for that field alone. Unknown keys are skipped whatever they hold, even when
// repeated. The old frosted_glass key counts only when it is true and no glass key is present, in
// either order, so {"frosted_glass": true, "glass": "off"} stays off.
TEST(SettingsText, ReadingTable) {
  auto same = [](Settings&) {};
  const std::vector<ParseCase> cases = {
      {"empty object", "{}", same},
      {"object with whitespace around", " \n\t{ }\r\n ", same},
      {"leading byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"theme\": \"paper\"}",
       [](Settings& s) { s.theme = "paper"; }},
      {"empty text", "", {}},
      {"whitespace only", "  \n ", {}},
      {"open bracket", "[", {}},
      {"array", "[]", {}},
      {"null", "null", {}},
      {"string", "\"{}\"", {}},
      {"number", "1", {}},
      {"boolean", "true", {}},
      {"unclosed object", "{", {}},
      {"text after the object", "{} x", {}},
      {"second object", "{}{}", {}},
      {"mark after whitespace", " \xEF\xBB\xBF{}", {}},
      {"comment", "{/* c */}", {}},
      {"repeated key", R"({"hotkey": "a", "hotkey": "a"})", {}},
      {"repeated unknown key", R"({"x": 1, "x": 2})", same},
      {"repeated unknown key beside a field", R"({"theme": "paper", "note": 1, "note": 2})",
       [](Settings& s) { s.theme = "paper"; }},
      {"repeated known key of another kind", R"({"glass": "strong", "glass": "off"})", {}},
      {"repeated older glass choice is left unread", R"({"frosted_glass": true, "frosted_glass": true})", same},
      {"unknown keys of any kind", R"({"x": {"y": [1, {"y": 2, "y": 3}], "hotkey": 5}, "z": null, "theme": "ocean"})",
       [](Settings& s) { s.theme = "ocean"; }},
      {"keys match case exactly", R"({"Hotkey": "shift+KeyA", "HOST": "x"})", same},
      {"text field null", R"({"hotkey": null})", {}},
      {"text field number", R"({"save_folder": 5})", {}},
      {"text field object", R"({"file_name": {}})", {}},
      {"boolean field string", R"({"monthly_folders": "true"})", {}},
      {"boolean field number", R"({"read_text": 1})", {}},
      {"boolean field null", R"({"animations": null})", {}},
      {"boolean field array", R"({"run_as_admin": [true]})", {}},
      {"booleans read", R"({"monthly_folders": false, "run_as_admin": true, "animations": false, "read_text": false})",
       [](Settings& s) {
         s.monthly_folders = false;
         s.unused_elevated = true;
         s.animations = false;
         s.read_text = false;
       }},
      {"host catbox", R"({"host": "catbox"})", [](Settings& s) { s.host = HostKind::Catbox; }},
      {"host custom", R"({"host": "custom"})", [](Settings& s) { s.host = HostKind::Custom; }},
      {"host in another case", R"({"host": "Imgur"})", {}},
      {"host unknown", R"({"host": "flickr"})", {}},
      {"host not a string", R"({"host": 0})", {}},
      {"glass subtle", R"({"glass": "subtle"})", [](Settings& s) { s.glass = Glass::Subtle; }},
      {"glass strong", R"({"glass": "strong"})", [](Settings& s) { s.glass = Glass::Strong; }},
      {"glass other string", R"({"glass": "Strong"})", same},
      {"glass true", R"({"glass": true})", {}},
      {"glass null", R"({"glass": null})", {}},
      {"lone surrogate escape", R"({"hotkey": "\ud800"})", {}},
      {"escapes read", R"({"file_name": "a\u00e9\n\"\\\/"})", [](Settings& s) { s.file_name = "a\xC3\xA9\n\"\\/"; }},
      // The older glass choice.
      {"frosted_glass true alone", R"({"frosted_glass": true})", [](Settings& s) { s.glass = Glass::Subtle; }},
      {"frosted_glass true with glass", R"({"frosted_glass": true, "glass": "off"})", same},
      {"frosted_glass true after glass", R"({"glass": "strong", "frosted_glass": true})",
       [](Settings& s) { s.glass = Glass::Strong; }},
      {"frosted_glass false", R"({"frosted_glass": false})", same},
      {"frosted_glass null", R"({"frosted_glass": null})", same},
      {"frosted_glass string is skipped", R"({"frosted_glass": "yes", "theme": "ember"})",
       [](Settings& s) { s.theme = "ember"; }},
      {"frosted_glass object is skipped", R"({"frosted_glass": {"a": true}})", same},
      // Hotkey repair.
      {"blank hotkey", R"({"hotkey": "  \t "})", same},
      {"empty hotkey", R"({"hotkey": ""})", same},
      {"hotkey of an ideographic space", "{\"hotkey\": \"\xE3\x80\x80\"}", same},
      {"hotkey keeps its spaces", R"({"hotkey": " ctrl+KeyQ"})", [](Settings& s) { s.hotkey = " ctrl+KeyQ"; }},
      // Theme repair.
      {"theme display name", R"({"theme": "Quarlox Dark"})", same},
      {"theme system", R"({"theme": "system"})", [](Settings& s) { s.theme = "system"; }},
      {"theme empty", R"({"theme": ""})", same},
      // Header normal forms.
      {"bare bearer credential", R"({"custom_header": " BEARER abc "})",
       [](Settings& s) { s.custom_header = "Authorization: BEARER abc"; }},
      {"bare basic credential", R"({"custom_header": "Basic dXNlcg=="})",
       [](Settings& s) { s.custom_header = "Authorization: Basic dXNlcg=="; }},
      {"spaces around the colon", R"({"custom_header": "  X-Key  :   v w  "})",
       [](Settings& s) { s.custom_header = "X-Key: v w"; }},
      {"single word", R"({"custom_header": "token123"})", [](Settings& s) { s.custom_header = ": token123"; }},
      {"other first word", R"({"custom_header": "Token abc"})", [](Settings& s) { s.custom_header = ": Token abc"; }},
      {"bearer glued to the token", R"({"custom_header": "Bearerabc"})",
       [](Settings& s) { s.custom_header = ": Bearerabc"; }},
      {"blank header", R"({"custom_header": "   "})", same},
      {"colon only", R"({"custom_header": " : "})", same},
      {"two colons", R"({"custom_header": "a:b: c"})", [](Settings& s) { s.custom_header = "a: b: c"; }},
      {"empty name", R"({"custom_header": ":v"})", [](Settings& s) { s.custom_header = ": v"; }},
      {"empty value", R"({"custom_header": "X-Key:"})", [](Settings& s) { s.custom_header = "X-Key: "; }},
  };
  // The expected record starts from the defaults and gets only the row's changes, so each row also
  // proves that the fields it does not mention kept their defaults. The trace puts the row's name
  // into a failure message, which the compared records alone would not show.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<Settings> got = settings::parse(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    Settings want;
    c.expected(want);
    // This has to be an ASSERT, because the next line dereferences the result and that is valid
    // only when it holds a value. A failure here ends the whole test, so the rows after it are not
    // tried.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(SettingsText, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
  // A reader that called itself once per bracket would need 200,000 stack frames and could
  // overflow the stack. The theme key stands after the nested value, so reading "paper" shows that
  // the skip ended at the matching bracket and that normal reading went on from there.
  const size_t depth = 200000;
  const std::string text = "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"theme\": \"paper\"}";
  ASSERT_TRUE(settings::parse(text).has_value());
  EXPECT_EQ(settings::parse(text)->theme, "paper");
}

// ---- sign-in helpers -------------------------------------------------------------

TEST(SignInValues, StripWord) {
  // An empty result and nullopt mean different things: "Bearer " has the word with nothing after
  // it and gives "", while "Bearer" has no white space after the word and does not count as a
  // match. The text must begin with the word, so a leading space also gives nullopt. The accented
  // literal is split in two because the letter a after \xA9 would be read as one more hex digit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},
      {"bEaReR  abc def ", "abc def"},
      {"bearer\tx", "x"},
      {"Bearer\xC2\xA0x", "x"},  // a no-break space is White_Space
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer-abc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Beare abc", std::nullopt},
      {"B\xC3\xA9"
       "arer x",
       std::nullopt},  // no split inside a character
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings::strip_word(text), want) << text;
}

// Line breaks go first, together with the spaces around them, and only then is the word looked
// for. That is why "Bearer\nabc" stays "Bearerabc": once joined, no space follows the word. For
// Bearer the remaining white space is removed as well, so "abc\n  de f " ends as "abcdef". For
// Other the spaces within a line stay and the word Bearer is kept, as both may belong to the
// value.
TEST(SignInValues, CleanToken) {
  struct Case {
    std::string text;
    SignIn choice;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc\n  de f ", SignIn::Bearer, "abcdef"},
      {"  authorization:bearer  x y\r\nz", SignIn::Bearer, "xyz"},
      {"Bearer\nabc", SignIn::Bearer, "Bearerabc"},  // the word joined to the token is kept
      {" tok\ten ", SignIn::Bearer, "token"},
      {"AUTHORIZATION: tok", SignIn::Bearer, "tok"},
      {"", SignIn::Bearer, ""},
      {"key with  spaces\n and more \n", SignIn::Other, "key with  spacesand more"},
      {"Bearer abc", SignIn::Other, "Bearer abc"},
      {" a \n b ", SignIn::None, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(settings::clean_token(c.text, c.choice), c.want) << c.text;
}

// The split is at the first colon, so "a: b: c" gives "a" and "b: c". Without a colon, only Bearer
// or Basic followed by white space is given the name Authorization, and the word stays in the
// value. Other text gets an empty name, which keeps it visible as a value instead of dropping it.
TEST(SignInValues, SplitHeader) {
  using Pair = std::pair<std::string, std::string>;
  const std::vector<std::pair<std::string, Pair>> cases = {
      {"Bearer abc", {"Authorization", "Bearer abc"}},
      {" basic  dXNl ", {"Authorization", "basic  dXNl"}},
      {"Bearer", {"", "Bearer"}},
      {"abc", {"", "abc"}},
      {"Token abc", {"", "Token abc"}},
      {"a: b: c", {"a", "b: c"}},
      {" X-Key :  v ", {"X-Key", "v"}},
      {"Bearer\xE3\x80\x80x", {"Authorization", "Bearer\xE3\x80\x80x"}},
      {"", {"", ""}},
      {" \t", {"", ""}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings::split_header(text), want) << text;
}

// Bearer is reported only when the name is Authorization in any case and the value has the word
// with a token after it. The name is returned as it was written, and the value comes back without
// the word. "Authorization: Bearer" has no token, so it is read as Other with "Bearer" as its
// value. An empty name with a value is still Other, not None.
TEST(SignInValues, ReadSignIn) {
  const std::vector<std::pair<std::string, SignInReading>> cases = {
      {"", {SignIn::None, "", ""}},
      {"  ", {SignIn::None, "", ""}},
      {"Authorization: Bearer abc", {SignIn::Bearer, "Authorization", "abc"}},
      {"authorization: bearer abc", {SignIn::Bearer, "authorization", "abc"}},
      {"Authorization: Bearer", {SignIn::Other, "Authorization", "Bearer"}},
      {"Authorization: Basic dXNl", {SignIn::Other, "Authorization", "Basic dXNl"}},
      {"Bearer abc", {SignIn::Bearer, "Authorization", "abc"}},
      {"X-Key: v", {SignIn::Other, "X-Key", "v"}},
      {": v", {SignIn::Other, "", "v"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(settings::read_sign_in(text), want) << text;
}

// Up to twelve characters are hidden one bullet each, and an empty token still shows one. With
// thirteen, the first and last four appear around eight bullets: "abcdefghijklm" shows abcd and
// jklm and hides the five between. Counting bytes would go wrong twice, giving nine bullets for
// the three characters of "日本語" and cutting through an accented letter.
TEST(SignInValues, TokenPreview) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "•"},
      {"a", "•"},
      {"abcdefghijkl", "••••••••••••"},
      {"abcdefghijklm", "abcd •••••••• jklm"},
      {"ééééxxxxxyyyy", "éééé •••••••• yyyy"},  // characters, not bytes
      {"日本語", "•••"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(settings::token_preview(token), want) << token;
}

// For Bearer the given name is ignored and a blank token gives no header at all. For Other a
// single missing half is kept, so "" with "v" becomes ": v", which read_sign_in turns back into an
// empty name and "v". Only when both halves are blank is the result empty.
TEST(SignInValues, SignInHeader) {
  struct Case {
    SignIn choice;
    std::string name, value, want;
  };
  const std::vector<Case> cases = {
      {SignIn::None, "X", "v", ""},     {SignIn::Bearer, "ignored", " abc ", "Authorization: Bearer abc"},
      {SignIn::Bearer, "X", "   ", ""}, {SignIn::Other, " X-Key ", " v ", "X-Key: v"},
      {SignIn::Other, "", "v", ": v"},  {SignIn::Other, "X-Key", "", "X-Key: "},
      {SignIn::Other, " ", " ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(settings::sign_in_header(c.choice, c.name, c.value), c.want) << c.value;
}

// The sign-in form shows what read_sign_in returns and stores what sign_in_header composes, so a
// pair that did not invert would alter the header each time it passed through. The default reading
// stands for no sign-in: it composes to an empty text, which reads as None again.
TEST(SignInValues, HeadersComposedByThePageReadBackAsTheyWere) {
  for (const SignInReading& r : {SignInReading{SignIn::Bearer, "Authorization", "tok"},
                                 SignInReading{SignIn::Other, "X-Key", "a b"}, SignInReading{}}) {
    EXPECT_EQ(settings::read_sign_in(settings::sign_in_header(r.choice, r.name, r.value)), r);
  }
}

// ---- the file on disk --------------------------------------------------------------

TEST_F(SettingsFile, PathFollowsQuarloxHome) {
  EXPECT_EQ(settings::settings_path(), home.path() / "settings.json");
  // The variable is read again on each call, so the new value counts at once. An empty value gives
  // an empty folder, and joining the file name to that leaves a relative path, resolved against
  // the current directory.
  setenv("QUARLOX_HOME", "", 1);
  EXPECT_EQ(settings::settings_path(), fs::path("settings.json"));
}

// A missing file is not a failure. Saving must stay allowed here, or the first save could never
// create the file. The first-run check looks at the disk, so it has to come before anything is
// saved.
TEST_F(SettingsFile, NoFileGivesDefaultsSilently) {
  EXPECT_TRUE(settings::is_first_run());
  const settings::Loaded got = settings::load_at(settings::settings_path());
  EXPECT_EQ(got.settings, Settings{});
  EXPECT_FALSE(got.message);
  EXPECT_TRUE(got.saving_allowed);
}

TEST_F(SettingsFile, ValidFileIsReadAndRepaired) {
  // Four repairs and conversions meet in one file: a byte-order mark, a blank hotkey, a known
  // theme and the old glass key. The hotkey is left out of the expected record because " " falls
  // back to the default. None of this counts as damage, so there is no message and the file is not
  // moved.
  home.write("settings.json", "\xEF\xBB\xBF{\"hotkey\": \" \", \"theme\": \"ocean\", \"frosted_glass\": true}");
  EXPECT_FALSE(settings::is_first_run());
  const settings::Loaded got = settings::load_at(settings::settings_path());
  Settings want;
  want.theme = "ocean";
  want.glass = Glass::Subtle;
  EXPECT_EQ(got.settings, want);
  EXPECT_FALSE(got.message);
  EXPECT_TRUE(got.saving_allowed);
}

TEST_F(SettingsFile, UnreadableTextsAreMovedAsideUnchanged) {
  const std::vector<std::string> texts = {
      "{\"hotkey\": \"\xff\"}", "", "   ", "[", "null", "{} {}", R"({"theme": "paper", "theme": "paper"})",
      R"({"host": "Imgur"})"};
  const fs::path path = settings::settings_path();
  const fs::path bad = home.path() / "settings.json.bad";
  // A .bad file from before is replaced, not kept beside the new one. Each pass of the loop
  // repeats this, since the text of the previous pass is still there when the next one is moved
  // over it.
  home.write("settings.json.bad", "an earlier one");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    home.write("settings.json", text);
    const settings::Loaded got = settings::load_at(path);
    EXPECT_EQ(got.settings, Settings{});
    EXPECT_EQ(got.message,
              "Quarlox could not read its settings, so it started with the defaults.\n\n"
              "The old file was kept as " +
                  bad.string());
    EXPECT_TRUE(got.saving_allowed);
    // The unreadable file has left its place, which is why saving may go on: a later save creates
    // a new file and cannot destroy the old text. The copy is compared byte for byte, so even the
    // empty text and the broken UTF-8 have to arrive unchanged.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(home.read("settings.json.bad"), text);
  }
}

TEST_F(SettingsFile, FileThatCannotBeMovedAsideIsNeverOverwritten) {
  home.write("settings.json", "[");
  // A regular file cannot be renamed over a folder, so this makes the move fail with error 21. The
  // unreadable text then exists only under its own name, and the next save would wipe it out; that
  // is the reason saving is refused.
  fs::create_directory(home.path() / "settings.json.bad");
  const fs::path path = settings::settings_path();
  const settings::Loaded got = settings::load_at(path);
  EXPECT_EQ(got.settings, Settings{});
  EXPECT_EQ(got.message,
            fmt::format("Quarlox could not read its settings, so it started with the defaults.\n\n"
                        "The old file is {}, and it could not be moved aside (Is a directory (os error 21)).",
                        path.string()));
  EXPECT_FALSE(got.saving_allowed);

  // load_at only returns its verdict, so the test copies it into the flag, as a caller has to do.
  // The refusal comes before any writing starts, which the missing temporary file shows.
  settings::SAVING_ALLOWED = got.saving_allowed;
  const base::Status saved = settings::save(Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "the settings file could not be loaded, so it is being left alone");
  EXPECT_EQ(home.read("settings.json"), "[");
  EXPECT_FALSE(fs::exists(home.path() / "settings.json.tmp"));
}

TEST_F(SettingsFile, PathThatCannotBeReadIsTriedTenTimesAndLeftAlone) {
  const fs::path path = settings::settings_path();
  // One byte over the limit: 1,048,576 + 1 spaces. The size alone must cause the refusal, since
  // text made only of spaces would otherwise be moved aside as unparsable.
  const std::string over(base::SETTINGS_FILE_LIMIT + 1, ' ');
  struct Case {
    const char* what;
    // ASSERT_EQ leaves its function with a plain return, so it can be used only where the return
    // type is void; that holds for this callback.
    std::function<void()> put;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(path); }, "it is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "it is not a regular file"},
      {"a file over 1 MiB", [&] { home.write("settings.json", over); }, "it is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // Each case needs the path free, and remove_all takes away the link itself and not /dev/zero
    // behind it. The oversized file comes last on purpose, because the check after the loop reads
    // it back to prove that it was not touched.
    fs::remove_all(path);
    c.put();
    const auto started = std::chrono::steady_clock::now();
    const settings::Loaded got = settings::load_at(path);
    // Nine pauses of 100 ms between ten reads.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << c.what;
    EXPECT_EQ(got.settings, Settings{}) << c.what;
    EXPECT_EQ(got.message,
              fmt::format("Quarlox could not open its settings ({}), so it is using the "
                          "defaults for now.\n\nYour settings are safe in {}. Restart Quarlox to load them.",
                          c.error, path.string()))
        << c.what;
    EXPECT_FALSE(got.saving_allowed) << c.what;
    EXPECT_TRUE(base::exists_entry(path)) << c.what;
    // Nothing was learnt about the content, so the entry is not treated as damaged and is not
    // moved aside. This differs from a file that was read and could not be parsed. Saving is
    // refused instead, so that defaults cannot replace settings that may be readable at the next
    // start.
    EXPECT_FALSE(fs::exists(home.path() / "settings.json.bad")) << c.what;
  }
  EXPECT_EQ(home.read("settings.json"), over);
}

TEST_F(SettingsFile, SaveWritesThePrivateFileThroughATemporaryOne) {
  const fs::path nested = home.path() / "a" / "b";
  setenv("QUARLOX_HOME", nested.c_str(), 1);
  // A stale temporary file with a wider mode does not pass its mode on.
  fs::create_directories(nested);
  home.write("a/b/settings.json.tmp", "stale");
  fs::permissions(nested / "settings.json.tmp", fs::perms(0644));
  fs::remove_all(nested);  // the folders are made again by the save
  ASSERT_TRUE(settings::save(Settings{}));
  EXPECT_EQ(home.read("a/b/settings.json"), DEFAULT_FILE);
  EXPECT_EQ(mode_of(nested / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_FALSE(fs::exists(nested / "settings.json.tmp"));

  // This time the stale file is still there when the save starts. Opening it and writing over it
  // would keep its mode 0644, and the rename would carry that mode to the settings file; the 0600
  // checked at the end shows that a fresh file was made.
  home.write("a/b/settings.json.tmp", "stale");
  fs::permissions(nested / "settings.json.tmp", fs::perms(0644));
  Settings changed;
  changed.theme = "paper";
  ASSERT_TRUE(settings::save(changed));
  EXPECT_EQ(home.read("a/b/settings.json"), settings::serialise(changed));
  EXPECT_EQ(mode_of(nested / "settings.json"), 0600u);
}

// Each blocker stops a different step, in the order in which a save takes them: make the folder,
// write the temporary file, rename it. The prefix of the error tells which step failed, and the
// two folder cases differ in nothing else.
TEST_F(SettingsFile, SaveFailuresCarryTheirStep) {
  struct Case {
    const char* blocker;  // what stands in the way, made as a folder (or a file for "folder")
    const char* context;
  };
  const std::vector<Case> cases = {
      {"folder", "creating settings folder: File exists (os error 17)"},
      {"settings.json.tmp", "writing settings: Is a directory (os error 21)"},
      {"settings.json", "replacing settings: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocker);
    TempHome local;
    if (std::string_view(c.blocker) == "folder") {
      local.write("folder", "a file where the settings folder should be");
      setenv("QUARLOX_HOME", (local.path() / "folder").c_str(), 1);
    } else {
      // The inner folder keeps the blocker from being empty. An empty folder could be taken away
      // by a plain remove, and the save would then succeed instead of failing.
      fs::create_directories(local.path() / c.blocker / "inside");
    }
    const base::Status saved = settings::save(Settings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), c.context);
  }
}

TEST_F(SettingsFile, UpdateAppliesTellsObserversAndSaves) {
  settings::global().set(Settings{});
  // Observers stay subscribed for the life of the program: give this one its own state.
  auto seen = std::make_shared<std::vector<std::string>>();
  // The lambda holds its own reference to the vector, because the subscription outlives this test
  // and a reference to a local would dangle at the next change. Subscribing does not itself call
  // the observer: the list checked below begins with "midnight" and has no entry for the defaults.
  settings::global().subscribe([seen](const Settings& s) { seen->push_back(s.theme); });
  ASSERT_TRUE(settings::update([](Settings& s) { s.theme = "midnight"; }));
  EXPECT_EQ(*seen, std::vector<std::string>{"midnight"});
  EXPECT_EQ(home.read("settings.json"), settings::serialise(settings::global().get()));

  // Saving not allowed: the change holds, the failure is logged and returned,
  // and the file stays as it was.
  const std::string before = home.read("settings.json");
  settings::SAVING_ALLOWED = false;
  const base::Status saved = settings::update([](Settings& s) { s.theme = "ember"; });
  ASSERT_FALSE(saved);
  // A refused save does not undo the change: the record and the observers have the new theme while
  // the file keeps the old one. A record that is too large is handled the other way round, as the
  // next test shows.
  EXPECT_EQ(settings::global()->theme, "ember");
  EXPECT_EQ(*seen, (std::vector<std::string>{"midnight", "ember"}));
  EXPECT_EQ(home.read("settings.json"), before);
  const std::string log = home.read("quarlox.log");
  // The searched text starts with a space and ends with a newline, so whatever the log puts before
  // the message is left open, while nothing may follow it on the line.
  EXPECT_NE(log.find(" could not save settings: the settings file could not be loaded, so it is being left alone\n"),
            std::string::npos)
      << log;
  settings::SAVING_ALLOWED = true;
  seen->clear();
  settings::global().set(Settings{});
}

TEST_F(SettingsFile, ARecordTooLargeToReadBackIsNeitherWrittenNorKept) {
  settings::global().set(Settings{});
  ASSERT_TRUE(settings::update([](Settings& s) { s.theme = "midnight"; }));
  const Settings before = settings::global().get();
  const std::string file = home.read("settings.json");
  auto seen = std::make_shared<int>(0);
  settings::global().subscribe([seen](const Settings&) { ++*seen; });

  // 1,200,000 characters in the file name: the file would be over the limit.
  const std::string pasted(1'200'000, 'n');
  Settings large = before;
  large.file_name = pasted;
  // The size in the message is that of the serialised text, not of the name alone, so it is
  // computed from the same record. The direct save and the update must give the same reason, the
  // update with its own prefix in front.
  const std::string why =
      fmt::format("the settings would take {} bytes, more than the 1048576 a settings file may hold",
                  settings::serialise(large).size());
  const base::Status written = settings::save(large);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), why);
  EXPECT_EQ(home.read("settings.json"), file);
  EXPECT_FALSE(fs::exists(home.path() / "settings.json.tmp"));

  // Through update: refused whole, logged, the global and the file as they were.
  const base::Status saved = settings::update([&](Settings& s) { s.file_name = pasted; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "the change was not kept: " + why);
  EXPECT_EQ(settings::global().get(), before);
  // The size is checked before the record is replaced, so observers never hear of a value that is
  // then withdrawn. Keeping the large record in memory would make each later save fail too, as the
  // whole record is written each time.
  EXPECT_EQ(*seen, 0);
  EXPECT_EQ(home.read("settings.json"), file);
  EXPECT_NE(home.read("quarlox.log").find(" could not save settings: the change was not kept: " + why + "\n"),
            std::string::npos);
  EXPECT_EQ(settings::load_at(settings::settings_path()).settings, before);

  // The next change saves, and a file of exactly the limit is written and read back.
  ASSERT_TRUE(settings::update([](Settings& s) { s.animations = false; }));
  EXPECT_EQ(settings::load_at(settings::settings_path()).settings.animations, false);
  Settings full = settings::global().get();
  full.file_name.clear();
  // The name is cleared first so that the measured size covers everything but the name. The letter
  // n needs no escape and takes one byte, so a record of N bytes plus 1,048,576 - N letters fills
  // the limit exactly. That size is still accepted by both save and load, and one more letter is
  // refused.
  full.file_name.assign(base::SETTINGS_FILE_LIMIT - settings::serialise(full).size(), 'n');
  ASSERT_TRUE(settings::save(full));
  EXPECT_EQ(home.read("settings.json").size(), base::SETTINGS_FILE_LIMIT);
  EXPECT_EQ(settings::load_at(settings::settings_path()).settings, full);
  full.file_name += 'n';
  EXPECT_FALSE(settings::save(full));
  settings::global().set(Settings{});
}

TEST_F(SettingsFile, FolderForACapture) {
  base::LocalTime march;
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025 and must give
  // "2025-03". Forgetting the offset would give month 02. A blank save folder is trimmed to
  // nothing and falls back to Screenshots in the home folder, and the month is added below
  // whichever folder was chosen.
  march.tm.tm_year = 2025 - 1900;
  march.tm.tm_mon = 2;
  march.tm.tm_mday = 3;
  struct Case {
    std::string save_folder;
    bool monthly;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"  /data/shots \t", false, "/data/shots"},
      {"/data/shots", true, "/data/shots/2025-03"},
      {"  ", false, home.path() / "Screenshots"},
      {"", true, home.path() / "Screenshots" / "2025-03"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.save_folder = c.save_folder;
    s.monthly_folders = c.monthly;
    EXPECT_EQ(s.folder_for(march), c.want) << c.save_folder;
  }
}

TEST_F(SettingsFile, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  home.write("target", "someone else's file");
  // Opening the temporary name through the link would overwrite the target, and the rename would
  // then leave a link where the settings file belongs. The checks after the save cover both: the
  // target keeps its text, and symlink_status, which does not follow links, has to see a regular
  // file. Only then does mode_of, which does follow them, speak for the file itself.
  fs::create_symlink(home.path() / "target", home.path() / "settings.json.tmp");
  ASSERT_TRUE(settings::save(Settings{}));
  EXPECT_EQ(home.read("target"), "someone else's file");
  EXPECT_EQ(home.read("settings.json"), DEFAULT_FILE);
  EXPECT_FALSE(fs::is_symlink(home.path() / "settings.json"));
  EXPECT_EQ(fs::symlink_status(home.path() / "settings.json").type(), fs::file_type::regular);
  EXPECT_EQ(mode_of(home.path() / "settings.json"), 0600u);
}
