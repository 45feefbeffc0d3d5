#include "windows/settings_appearance_card.h"

#include "services/palette.h"
#include "windows/settings_widgets.h"

using settings::Glass;
using settings::Settings;

namespace settings_appearance_card {

using namespace settings_widgets;

namespace {

void set_glass(Glass g) {
  (void)settings::update([g](Settings& s) { s.glass = g; });
}

// The label takes the free width, so the choices sit at the card's end.
QWidget* glass_row(Card& c, QWidget* parent) {
  QWidget* glass = row(parent, 8);
  auto* label = new kit::Text("Card glass", {.px = 12.5, .line_height = 20});
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  add(glass, label, 1);
  QWidget* choices = row(glass, 4);
  c.glass_off = add_toggle(choices, QStringLiteral("glass-off"), QStringLiteral("Off"), [] { set_glass(Glass::Off); });
  c.glass_subtle =
      add_toggle(choices, QStringLiteral("glass-subtle"), QStringLiteral("Subtle"), [] { set_glass(Glass::Subtle); });
  c.glass_strong =
      add_toggle(choices, QStringLiteral("glass-strong"), QStringLiteral("Strong"), [] { set_glass(Glass::Strong); });
  add(glass, choices);
  return glass;
}

}  // namespace

Card build() {
  Card c;
  c.root = titled_card(QStringLiteral("appearance-card"), QStringLiteral("Appearance"));
  QWidget* themes = row(c.root, 4, true);
  auto theme_toggle = [&](std::string key, const QString& label) {
    kit::Pill* p = add_toggle(themes, QStringLiteral("theme-%1").arg(q(key)), label,
                              [key] { (void)settings::update([key](Settings& s) { s.theme = key; }); });
    c.themes.emplace_back(std::move(key), p);
  };
  for (const theme::Palette* palette : theme::PALETTES)
    theme_toggle(std::string(palette->key), q(palette->display_name));
  theme_toggle("system", QStringLiteral("Follow the system"));
  add(c.root, themes);
  add(c.root, kit::note("Follow the system shows Paper while the system is set to light and Voruzu while it "
                        "is set to dark."));
  c.animations = setting_switch(QStringLiteral("animations"), QStringLiteral("Animations"), &Settings::animations);
  add(c.root, c.animations);
  c.motion_note = kit::note("");
  c.motion_note->setObjectName(QStringLiteral("motion-note"));
  add(c.root, c.motion_note);
  add(c.root, glass_row(c, c.root));
  c.glass_note = kit::note("");
  c.glass_note->setObjectName(QStringLiteral("glass-note"));
  add(c.root, c.glass_note);
  return c;
}

void render(const Card& card, const Settings& s) {
  for (auto& [key, pill] : card.themes) pill->set_selected(s.theme == key);
  sync_switch(card.animations, "Animations", s.animations);
  if (kit::MOTION.load(std::memory_order_relaxed))
    set_text(card.motion_note, QStringLiteral("The cards in the corner, the menus and the switches slide as they come "
                                              "and go. Taking a screenshot never waits for them."));
  else if (!s.animations)
    set_text(card.motion_note, QStringLiteral("Everything appears where it belongs instead of sliding there."));
  else
    set_text(card.motion_note, QStringLiteral("The system has its animation effects turned off, so Quarlox holds "
                                              "still whatever this is set to."));
  card.glass_off->set_selected(s.glass == Glass::Off);
  card.glass_subtle->set_selected(s.glass == Glass::Subtle);
  card.glass_strong->set_selected(s.glass == Glass::Strong);
  const QString tail = QStringLiteral(" The glass is a picture of the screen taken as a card appears, never saved.");
  switch (s.glass) {
    case Glass::Off: set_text(card.glass_note, QStringLiteral("The cards in the corner are solid panels.")); break;
    case Glass::Subtle:
      set_text(card.glass_note,
               QStringLiteral("The cards in the corner show a soft, tinted blur of what is behind them.") + tail);
      break;
    case Glass::Strong:
      set_text(card.glass_note, QStringLiteral("Bright frosted glass: the colours behind the cards come through and "
                                               "the capture floats on it.") +
                                    tail);
      break;
  }
}

}  // namespace settings_appearance_card
