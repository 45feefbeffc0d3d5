/*
 * Checks the colour tables, the lookup from a theme key to a palette, the guess whether the
 * desktop is dark, and how a chosen theme reaches the application. A key is stored in the global
 * settings, apply() turns it into a palette index, with "system" decided by the desktop, and the
 * colours then go into the application's QPalette. The tests of tables and names are independent
 * of each other. The two that call apply() share the global settings, the active palette and the
 * desktop's answer, so they first bring these to a known state.
 */
#include "services/theme.h"

#include <QApplication>
#include <QPalette>
#include <gtest/gtest.h>
#include <string>

#include "services/settings.h"

namespace {

// The order is part of the contract, because index_for and ACTIVE refer to a palette by its
// position in this list. Inserting a palette anywhere but at the end would shift the indexes that
// other tests expect, such as 3 for quarlox-light.
TEST(Theme, PalettesInTheirOrderWithKeysAndSpotChecks) {
  const char* keys[] = {"voruzu", "paper", "quarlox-dark", "quarlox-light", "midnight", "ocean", "ember"};
  const char* names[] = {"Voruzu", "Paper", "Quarlox Dark", "Quarlox Light", "Midnight", "Ocean", "Ember"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(theme::PALETTES[i]->key, keys[i]);
    EXPECT_EQ(theme::PALETTES[i]->display_name, names[i]);
  }
  // A corner of every column of the table: the first and last slots of both kinds.
  struct Spot {
    const theme::Palette* p;
    uint32_t o0, o16, o20, t0, t7;
  };
  const Spot spots[] = {
      {&theme::VORUZU, 0x111015, 0xC2A2E9, 0xEEEAF2, 0xFFFFFF10, 0xC2A2E940},
      {&theme::PAPER, 0xF6F4F9, 0x7A45C2, 0xFFFFFF, 0x1D1A231A, 0x7A45C240},
      {&theme::QUARLOX_DARK, 0x16171B, 0xE97C4D, 0xFBF4E4, 0xFFFFFF10, 0xE97C4D40},
      {&theme::QUARLOX_LIGHT, 0xFAF6EE, 0xC94418, 0xFFFFFF, 0x241A171A, 0xC9441840},
      {&theme::MIDNIGHT, 0x000000, 0xC2A2E9, 0xF2F2F5, 0xFFFFFF17, 0xC2A2E940},
      {&theme::OCEAN, 0x0E1318, 0x6CB6F5, 0xE8EEF3, 0xFFFFFF10, 0x6CB6F540},
      {&theme::EMBER, 0x151110, 0xF0935A, 0xF2EBE6, 0xFFFFFF10, 0xF0935A40},
  };
  for (const Spot& s : spots) {
    EXPECT_EQ(s.p->opaque[0], s.o0) << s.p->key;
    EXPECT_EQ(s.p->opaque[16], s.o16) << s.p->key;
    EXPECT_EQ(s.p->opaque[20], s.o20) << s.p->key;
    EXPECT_EQ(s.p->translucent[0], s.t0) << s.p->key;
    EXPECT_EQ(s.p->translucent[7], s.t7) << s.p->key;
  }
  EXPECT_EQ(theme::QUARLOX_LIGHT.translucent[6], 0xC944184Du);
  EXPECT_EQ(theme::PAPER.opaque[6], 0x1D1A23u);
}

TEST(Theme, KeysAreComparedExactly) {
  // An unknown key gives index 0, the same as "voruzu", and so does a known key in another case or
  // with a trailing space. "paper" gives 1 but "Paper" gives 0. The index therefore cannot tell
  // whether a key exists, which is why knows() is checked separately below.
  const std::pair<const char*, unsigned> light[] = {
      {"voruzu", 0}, {"paper", 1},        {"quarlox-dark", 2}, {"quarlox-light", 3}, {"midnight", 4},
      {"ocean", 5},  {"ember", 6},        {"system", 1},       {"Paper", 0},         {"MIDNIGHT", 0},
      {"", 0},       {"Quarlox Dark", 0}, {"ocean ", 0},
  };
  for (auto [key, index] : light) EXPECT_EQ(theme::index_for(key, false), index) << key;
  // The second argument says whether the desktop is dark, and it matters for "system": 0 when
  // dark, 1 when light. A palette chosen by name keeps its index, as "paper" shows.
  EXPECT_EQ(theme::index_for("system", true), 0u);
  EXPECT_EQ(theme::index_for("paper", true), 1u);

  for (const char* k : {"system", "voruzu", "paper", "quarlox-dark", "quarlox-light", "midnight", "ocean", "ember"})
    EXPECT_TRUE(theme::knows(k)) << k;
  for (const char* k : {"", "Quarlox Dark", "Paper", "SYSTEM", "dark"}) EXPECT_FALSE(theme::knows(k)) << k;
}

TEST(ThemeDesktopLook, EverySignalTheDesktopGivesInItsOrder) {
  using theme::imp::Signals;
  struct Case {
    const char* what;
    Signals s;
    std::optional<bool> dark;
  };
  // The sources are asked in the order of the fields, and the first that gives an answer decides.
  // Within XSETTINGS and settings.ini a set prefer-dark means dark, but an unset one does not mean
  // light: the theme name is looked at next, so false with "Yaru-dark" is dark. A light theme name
  // does settle it, so XSETTINGS with 0 and "Greybird" gives light although settings.ini says
  // dark. nullopt as the result means that no source answered.
  const Case cases[] = {
      {"nothing tells", {}, std::nullopt},
      {"the portal first", {true, "Adwaita", 0, "Greybird", false, "Adwaita"}, true},
      {"the portal's light", {false, "Adwaita:dark", 1, "Greybird-dark", true, "Adwaita-dark"}, false},
      {"GTK_THEME before XSETTINGS", {std::nullopt, "Adwaita:dark", 0, "Greybird", std::nullopt, std::nullopt}, true},
      {"XSETTINGS' prefer-dark", {std::nullopt, std::nullopt, 1, "Greybird", false, "Adwaita"}, true},
      {"XSETTINGS' theme", {std::nullopt, std::nullopt, std::nullopt, "Greybird-dark", std::nullopt, "Adwaita"}, true},
      {"XSETTINGS' light theme", {std::nullopt, std::nullopt, 0, "Greybird", true, "Adwaita-dark"}, false},
      {"settings.ini's prefer-dark", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "Adwaita"}, true},
      {"settings.ini's theme", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "Yaru-dark"}, true},
      {"settings.ini's light theme", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "Adwaita"}, false},
      {"an empty GTK_THEME says nothing",
       {std::nullopt, "", std::nullopt, "Adwaita-dark", std::nullopt, std::nullopt},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(theme::imp::dark_from(c.s), c.dark) << c.what;

  // The word dark counts in any case, but only at the start of a word: "Arc-Darker" and
  // "Materia_Dark_Compact" match, while "Nodark" does not, as a letter stands before it.
  // HighContrastInverse is a dark theme whose name lacks the word, so it needs a rule of its own.
  for (const char* dark : {"Greybird-dark", "Adwaita-dark", "Adwaita:dark", "Arc-Dark", "Arc-Darker", "Yaru-dark",
                           "Greybird-dark-accessibility", "Materia_Dark_Compact", "HighContrastInverse", "dark"})
    EXPECT_TRUE(theme::imp::theme_name_is_dark(dark)) << dark;
  for (const char* light : {"Greybird", "Adwaita", "Xfce", "HighContrast", "Nodark", "Kvantum", "", "Greybird-bright"})
    EXPECT_FALSE(theme::imp::theme_name_is_dark(light)) << light;

  // Only the [Settings] section counts, so the theme name "Wrong" under [Other] must not be taken.
  // Spaces around the key and the value, the quotes and the carriage return are all removed; a
  // leftover "\r" would make the name differ from the expected one. An unclear value such as
  // "maybe" gives nullopt, not false, so that it says nothing.
  const auto ini = theme::imp::read_gtk_ini(
      "# a comment\n[Other]\ngtk-theme-name=Wrong\n[Settings]\n gtk-application-prefer-dark-theme = true \n"
      "gtk-theme-name = \"Greybird-dark\"\r\n");
  EXPECT_EQ(ini.prefer_dark, true);
  EXPECT_EQ(ini.theme, "Greybird-dark");
  EXPECT_EQ(theme::imp::read_gtk_ini("[Settings]\ngtk-application-prefer-dark-theme=0\n").prefer_dark, false);
  EXPECT_EQ(theme::imp::read_gtk_ini("[Settings]\ngtk-application-prefer-dark-theme=maybe\n").prefer_dark,
            std::nullopt);
  EXPECT_EQ(theme::imp::read_gtk_ini("gtk-theme-name=Adwaita\n").theme, std::nullopt);  // outside [Settings]
}

TEST(Theme, ApplyRedrawsOnlyWhenThePaletteChanges) {
  theme::imp::set_desktop_dark(true);
  auto choose = [](const char* key) { settings::global().update([&](settings::Settings& s) { s.theme = key; }); };
  choose("voruzu");
  theme::apply();
  // The counter runs on for the whole process, so only differences from this point mean anything.
  // The apply() just before it brings the palette to a known state; without it, the first counted
  // step could depend on what an earlier test had left active.
  const unsigned start = theme::imp::redraws();
  choose("quarlox-light");
  theme::apply();
  EXPECT_EQ(theme::ACTIVE.load(), 3u);
  EXPECT_EQ(theme::accent(), 0xC94418u);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0xFA, 0xF6, 0xEE));
  EXPECT_EQ(theme::imp::redraws(), start + 1);
  theme::apply();  // the same again: no redraw
  EXPECT_EQ(theme::imp::redraws(), start + 1);
  choose("system");  // dark desktop: voruzu
  theme::apply();
  EXPECT_EQ(theme::ACTIVE.load(), 0u);
  EXPECT_EQ(theme::imp::redraws(), start + 2);
  // The comparison is between palettes, not keys. On a dark desktop "system" and "voruzu" both
  // give index 0, so the changed key alone costs no redraw and the counter stays at start + 2.
  choose("voruzu");  // what "system" already shows: nothing to redraw
  theme::apply();
  EXPECT_EQ(theme::imp::redraws(), start + 2);
  theme::imp::set_desktop_dark(false);
  choose("system");
  theme::apply();
  EXPECT_EQ(theme::ACTIVE.load(), 1u);
  EXPECT_EQ(theme::opaque(theme::Opaque::WindowBackground), QColor(0xF6, 0xF4, 0xF9));
  EXPECT_EQ(theme::translucent(theme::Translucent::TextSelection), QColor(0x7A, 0x45, 0xC2, 0x40));
  // The desktop's answer outlives the test, so the forced value is taken back here; otherwise
  // "system" would stay light for whatever runs next.
  theme::imp::set_desktop_dark(std::nullopt);
}

// Plain Qt widgets take their colours from the application palette: every
// role of every group carries its slot of the active palette (Voruzu, where
// those slots all differ).
TEST(Theme, ApplicationPaletteCarriesTheSlotOfEveryRole) {
  // The theme is remembered because the settings are shared by the whole process. The checks below
  // use EXPECT, which does not leave the test, so a wrong colour cannot skip the lines at the end
  // that put the old theme back.
  const std::string before = settings::global()->theme;
  settings::global().update([](settings::Settings& s) { s.theme = "voruzu"; });
  theme::apply();
  struct Role {
    QPalette::ColorRole role;
    QColor enabled, disabled;
  };
  // These are slots of the Voruzu table written out by hand, so that the test does not repeat a
  // lookup mistake in the code. The selection has the same red, green and blue as the accent and
  // differs only in alpha 0x40; QColor compares alpha too, so swapping Highlight and Link would be
  // noticed.
  const QColor text(0xEE, 0xEA, 0xF2), muted(0xA6, 0xA0, 0xAF), card(0x1B, 0x19, 0x21);
  const QColor window(0x11, 0x10, 0x15), field(0x24, 0x21, 0x2B), panel(0x28, 0x23, 0x2F);
  const QColor faint(0x80, 0x78, 0x8E), accent(0xC2, 0xA2, 0xE9), selection(0xC2, 0xA2, 0xE9, 0x40);
  const Role roles[] = {
      {QPalette::Window, window, window},
      {QPalette::WindowText, text, muted},
      {QPalette::Base, field, field},
      {QPalette::AlternateBase, card, card},
      {QPalette::Text, text, muted},
      {QPalette::Button, card, card},
      {QPalette::ButtonText, text, muted},
      {QPalette::ToolTipBase, panel, panel},
      {QPalette::ToolTipText, text, text},
      {QPalette::PlaceholderText, faint, faint},
      {QPalette::Highlight, selection, selection},
      {QPalette::HighlightedText, text, text},
      {QPalette::Link, accent, accent},
  };
  const QPalette q = QApplication::palette();
  for (const Role& r : roles) {
    // Active and Inactive must match, so that a window keeps its colours when it loses focus. Only
    // WindowText, Text and ButtonText change when disabled, to the muted colour; a group that was
    // never set would show here as a different colour.
    EXPECT_EQ(q.color(QPalette::Active, r.role), r.enabled) << r.role;
    EXPECT_EQ(q.color(QPalette::Inactive, r.role), r.enabled) << r.role;
    EXPECT_EQ(q.color(QPalette::Disabled, r.role), r.disabled) << r.role;
  }
  settings::global().update([&](settings::Settings& s) { s.theme = before; });
  theme::apply();
}

}  // namespace
