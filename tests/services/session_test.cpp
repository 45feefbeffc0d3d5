/*
 * Checks whether a hotkey collides with the desktop's screenshot keys, and how the app is started
 * at login through a desktop entry. For the keys, settings text is reduced to a list of
 * accelerators that a hotkey is compared with, and a small cache holds the last answer. For the
 * login start, a program path is written into an Exec line, read back, and judged to be this app,
 * another one or none. Tests that write the entry point XDG_CONFIG_HOME into a temporary home
 * first and restore it last.
 */
#include "services/session.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using session::Autostart;

TEST(SessionShortcuts, DesktopScreenshotKeysAreMatchedByCombination) {
  // Each line holds a schema, a key and a value. The value may be a list, a single string or an
  // empty typed list, which adds nothing. toggle-overview is left out because it takes no
  // screenshot.
  const std::string output =
      "org.gnome.shell.keybindings screenshot ['<Shift>Print']\n"
      "org.gnome.shell.keybindings show-screenshot-ui ['Print', '<Super><Shift>s']\n"
      "org.gnome.shell.keybindings toggle-overview ['<Super>s']\n"
      "org.gnome.settings-daemon.plugins.media-keys area-screenshot-clip '<Primary><Alt>w'\n"
      "org.gnome.shell.keybindings screenshot-window @as []\n";
  const auto keys = session::screenshot_accelerators(output);
  EXPECT_EQ(keys, (std::vector<std::string>{"<Shift>Print", "Print", "<Super><Shift>s", "<Primary><Alt>w"}));
  // Spelling differs between the two sides: <Primary> matches ctrl, Print matches PrintScreen, and
  // the order of modifiers does not count. super+KeyS is free because only the overview uses it,
  // and a key name nobody knows matches nothing.
  const std::pair<const char*, bool> cases[] = {
      {"shift+PrintScreen", true}, {"PrintScreen", true}, {"shift+super+KeyS", true},  {"super+shift+KeyS", true},
      {"ctrl+alt+KeyW", true},     {"super+KeyS", false}, {"ctrl+PrintScreen", false}, {"ctrl+alt+NoSuchKey", false},
  };
  for (auto [text, taken] : cases) EXPECT_EQ(session::takes_hotkey(text, keys), taken) << text;
}

TEST(SessionShortcuts, CachedAnswerLastsUnderTwoWholeSeconds) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  // An answer holds only for the same text and for less than 2 s: at 1999 ms it is still given, at
  // 2000 ms it is not.
  session::TakesCache cache{"shift+PrintScreen", t0, true, true};
  EXPECT_EQ(cache.lookup("shift+PrintScreen", t0 + milliseconds(1500)), true);
  EXPECT_EQ(cache.lookup("shift+PrintScreen", t0 + milliseconds(1999)), true);
  EXPECT_FALSE(cache.lookup("shift+PrintScreen", t0 + seconds(2)));
  EXPECT_FALSE(cache.lookup("ctrl+PrintScreen", t0));
  // A cache that was never filled must not pass for an answer to the empty text.
  EXPECT_FALSE(session::TakesCache{}.lookup("", t0));
}

// The third path gathers the characters that need escaping in an Exec line: double quote, dollar,
// backtick, percent and backslash. Reading the entry back must return the path unchanged.
TEST(SessionStartAtLogin, ExecLineIsQuotedAndReadBack) {
  const char* programs[] = {
      "/opt/Quarlox.app/Contents/bin/quarlox",
      "/home/me/My Apps/quarlox",
      "/tmp/we\"ird $HOME `x` 100%/back\\slash/quarlox",
  };
  for (const char* p : programs) {
    auto entry = session::autostart_entry(p);
    ASSERT_TRUE(entry) << p;
    EXPECT_EQ(session::exec_program(*entry), p) << *entry;
  }
  EXPECT_NE(session::autostart_entry("/a b/q")->find("\nExec=\"/a b/q\"\n"), std::string::npos);
  // Two layers of escaping apply. Quoting turns $ into \$, and the entry's string rules then
  // double the backslash, so the file holds "/a\\$b".
  EXPECT_NE(session::autostart_entry("/a$b")->find("Exec=\"/a\\\\$b\""), std::string::npos);
  // A line break would end the Exec line early, so such a path gets no entry at all. The next path
  // is refused because it is not valid UTF-8.
  EXPECT_FALSE(session::autostart_entry("/tmp/new\nline"));
  EXPECT_FALSE(session::autostart_entry("/tmp/bad\xff"));
  // Entries written by others.
  EXPECT_EQ(session::exec_program("[Desktop Entry]\nExec=/usr/bin/other --flag %U\n"), "/usr/bin/other");
  // An Exec line in another group does not count, even when the right group has none.
  EXPECT_EQ(session::exec_program("[Other Group]\nExec=/x\n[Desktop Entry]\nName=Q\n"), std::nullopt);
  // Spaces around the equals sign are allowed, and only the program is returned, without its
  // arguments.
  EXPECT_EQ(session::exec_program("[Desktop Entry]\nExec = \"/with space/q\" --history\n"), "/with space/q");
}

TEST(SessionStartAtLogin, SwitchWritesAndRemovesTheEntry) {
  testing_support::TempHome home;
  const std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  // Neither config nor autostart exists yet, so switching on has to create both folders.
  const auto path = home.path() / "config" / "autostart" / "quarlox.desktop";
  EXPECT_EQ(session::autostart_entry_path(), path.string());
  EXPECT_FALSE(session::starts_at_login());
  EXPECT_FALSE(session::autostart_entry_command());
  ASSERT_TRUE(session::set_start_at_login(true));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(session::starts_at_login());
  ASSERT_TRUE(session::autostart_entry_command());
  // The command comes back as written, quotes included; autostart_from is what takes them off.
  EXPECT_EQ(session::autostart_entry_command()->front(), '"');
  ASSERT_TRUE(session::set_start_at_login(false));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(session::set_start_at_login(false));  // off when off
  // An entry the desktop is told to skip starts nothing.
  ASSERT_TRUE(session::set_start_at_login(true));
  // The added line counts only because the written entry ends inside its Desktop Entry group.
  home.write("config/autostart/quarlox.desktop", home.read("config/autostart/quarlox.desktop") + "Hidden=true\n");
  EXPECT_FALSE(session::starts_at_login());
  // A folder where the entry should be cannot be removed.
  std::filesystem::remove_all(path);
  // The inner folder matters: an empty directory could be removed just like a file, and the call
  // would then succeed.
  std::filesystem::create_directories(path / "inner");
  EXPECT_FALSE(session::set_start_at_login(false));
  if (old.empty()) unsetenv("XDG_CONFIG_HOME");
  else setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

TEST(SessionStartAtLogin, OnlyTheDesktopEntryGroupCanTurnTheEntryOff) {
  testing_support::TempHome home;
  const std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ASSERT_TRUE(session::set_start_at_login(true));
  // Every case is appended to this saved text, so no line from an earlier case carries over.
  const std::string entry = home.read("config/autostart/quarlox.desktop");
  // Blanks around key and value are ignored, but the key must match as a whole, so HiddenX changes
  // nothing. A line under another group is ignored too, until a second [Desktop Entry] header
  // makes the lines after it count again.
  struct Case {
    const char* added;
    bool on;
  } cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"  Hidden\t=  true  \n", false},
      {"X-GNOME-Autostart-enabled = false\n", false},
      {"Hidden=false\n", true},
      {"HiddenX=true\n", true},
      {"[Desktop Action quit]\nHidden=true\n", true},
      {"[Other]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Other]\nName=x\n[Desktop Entry]\nHidden = true\n", false},
  };
  for (const Case& c : cases) {
    home.write("config/autostart/quarlox.desktop", entry + c.added);
    EXPECT_EQ(session::starts_at_login(), c.on) << c.added;
    // An entry that is turned off must also yield no command, so both functions agree.
    EXPECT_EQ(session::autostart_entry_command().has_value(), c.on) << c.added;
  }
  if (old.empty()) unsetenv("XDG_CONFIG_HOME");
  else setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

TEST(SessionStartAtLogin, AutostartFromAnEntrysCommand) {
  const std::string exe = "/opt/Quarlox.app/Contents/bin/quarlox";
  const Autostart off{}, self{Autostart::Kind::ThisApp, {}};
  struct Case {
    std::optional<std::string> command;
    Autostart want;
  };
  // A missing or blank command means off. Quotes, arguments and letter case do not matter for
  // recognising this app, but the whole path must match, so quarloxx is another program. Without a
  // closing quote the rest of the text is taken as the program.
  const Case cases[] = {
      {std::nullopt, off},
      {"   ", off},
      {"\"/opt/Quarlox.app/Contents/bin/quarlox\"", self},
      {"\"/OPT/quarlox.APP/Contents/bin/QUARLOX\"", self},
      {"/opt/Quarlox.app/Contents/bin/quarlox --history", self},
      {"\"/opt/Quarlox.app/Contents/bin/quarlox\" --history", self},
      {"/opt/Quarlox.app/Contents/bin/quarloxx", {Autostart::Kind::Other, "/opt/Quarlox.app/Contents/bin/quarloxx"}},
      {"\"/usr/bin/Other\"", {Autostart::Kind::Other, "/usr/bin/Other"}},
      {"\"/usr/bin/unclosed", {Autostart::Kind::Other, "/usr/bin/unclosed"}},
  };
  for (const Case& c : cases) {
    const Autostart got = session::autostart_from(c.command, exe);
    EXPECT_EQ(got.kind, c.want.kind) << c.command.value_or("(none)");
    // The program is filled in only for Other; for this app and for off it stays empty.
    EXPECT_EQ(got.program, c.want.program) << c.command.value_or("(none)");
  }
  // Full Unicode lower-casing on both sides.
  EXPECT_EQ(session::autostart_from("\"/opt/ÄPFEL/q\"", "/opt/äpfel/q").kind, Autostart::Kind::ThisApp);
}

}  // namespace
