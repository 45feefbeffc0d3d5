// The Settings page's appearance card: the theme choices, the animations
// switch with a note on what moves, and the corner cards' glass.
#pragma once
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.h"
#include "services/settings.h"

namespace settings_appearance_card {

struct Card {
  QWidget* root = nullptr;
  std::vector<std::pair<std::string, kit::Pill*>> themes;  // by theme key
  kit::Switch* animations = nullptr;
  kit::Text* motion_note = nullptr;
  kit::Pill *glass_off = nullptr, *glass_subtle = nullptr, *glass_strong = nullptr;
  kit::Text* glass_note = nullptr;
};

Card build();
void render(const Card& card, const settings::Settings& s);

}  // namespace settings_appearance_card
