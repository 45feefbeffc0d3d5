// The Settings page's text-reading card: the switch that reads the words in
// captures, and a note saying what it does and which languages it reads.
#pragma once
#include <QWidget>

#include "kit/kit.h"
#include "services/settings.h"

namespace settings_text_card {

struct Card {
  QWidget* root = nullptr;
  kit::Switch* read_text = nullptr;
  kit::Text* note = nullptr;
};

Card build();
void render(const Card& card, const settings::Settings& s);

}  // namespace settings_text_card
