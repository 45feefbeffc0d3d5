/*
 * Builds the card that turns text reading on or off, and words its note to match the setting. The
 * switch writes the setting itself through setting_switch; render then sets its position and picks
 * one of two notes, asking ocr::languages for the list only when reading is on.
 */
#include "windows/settings_text_card.h"

#include <fmt/format.h>

#include "library/ocr.h"
#include "windows/settings_widgets.h"

namespace settings_text_card {

using namespace settings_widgets;

Card build() {
  Card c;
  c.root = titled_card(QStringLiteral("text-card"), QStringLiteral("Text in pictures"));
  c.read_text = setting_switch(QStringLiteral("read-text"), QStringLiteral("Read text in captures"),
                               &settings::Settings::read_text);
  add(c.root, c.read_text);
  c.note = kit::note("");
  c.note->setObjectName(QStringLiteral("read-text-note"));
  add(c.root, c.note);
  return c;
}

void render(const Card& card, const settings::Settings& s) {
  sync_switch(card.read_text, "Read text in captures", s.read_text);
  if (s.read_text) {
    std::string names;
    // The comma goes before each name but the first: "English" and "German" give "English,
    // German". With no languages the string stays empty and the note says "nothing yet".
    for (const char* name : ocr::languages()) names += names.empty() ? std::string(name) : fmt::format(", {}", name);
    set_text(card.note, q(fmt::format("The system reads the words in each capture, on this computer, so History's "
                                      "search finds them and Copy text takes them. Nothing is sent anywhere. "
                                      "Reads: {}.",
                                      names.empty() ? std::string("nothing yet") : names)));
  } else {
    set_text(card.note, QStringLiteral("Off, and what was read has been deleted. Turned back on, every capture is "
                                       "read again."));
  }
}

}  // namespace settings_text_card
