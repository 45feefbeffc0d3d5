// The Settings page's hotkey card: the hotkey button that starts a
// recording, the line beside it saying what the hotkey is doing, and the
// button to the desktop's keyboard shortcuts when the system keeps the combo.
#pragma once
#include <QWidget>
#include <functional>

#include "kit/kit.h"
#include "services/hotkey.h"
#include "windows/settings_state.h"
#include "windows/settings_widgets.h"

namespace settings_hotkey_card {

struct Card {
  QWidget* root = nullptr;
  settings_widgets::HotkeyButton* button = nullptr;
  kit::Text* subtitle = nullptr;
  kit::Pill* keyboard_shortcuts = nullptr;
};

// `record` starts a recording, or ends the one that runs.
Card build(std::function<void()> record);
// `system_takes`: the desktop still uses the hotkey for its own screenshots.
void render(const Card& card, const settings_page::Status& status, const hotkey::Active& active, bool system_takes);

}  // namespace settings_hotkey_card
