// The Settings page's startup card: the open-at-login switch, and a note when
// the system starts another copy, one that is gone, or refused the change.
#pragma once
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "kit/kit.h"
#include "services/session.h"

namespace settings_startup_card {

struct Card {
  QWidget* root = nullptr;
  kit::Switch* autostart = nullptr;
  kit::Text* note = nullptr;
};

// `toggle` turns starting at login on or off, whichever it is not.
Card build(std::function<void()> toggle);
// `failure`: the note of a change the system refused, if one was.
void render(const Card& card, const session::Autostart& autostart, const std::optional<std::string>& failure);

}  // namespace settings_startup_card
