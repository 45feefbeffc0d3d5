// The Settings page's saving card: the screenshots folder with Browse and
// Reset, the monthly-folders switch, the file-name pattern and an example
// name made from it.
#pragma once
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "kit/kit.h"
#include "services/settings.h"
#include "windows/settings_state.h"
#include "windows/settings_widgets.h"

namespace settings_saving_card {

struct Card {
  QWidget* root = nullptr;
  kit::Elided* folder = nullptr;
  kit::Pill* reset = nullptr;
  kit::Text* folder_note = nullptr;
  kit::Switch* monthly = nullptr;
  kit::Elided* example = nullptr;
};

struct Actions {
  std::function<void()> browse;  // asks for a folder
  std::function<void()> reset;   // back to the default folder
};

Card build(settings_page::TextInput* file_name, Actions actions);
void render(const Card& card, const settings::Settings& s, const std::optional<std::string>& folder_note);

// The folder captures are saved in, as the card shows it: the setting, or the
// default folder when that is blank.
QString shown_folder(const settings::Settings& s);

}  // namespace settings_saving_card
