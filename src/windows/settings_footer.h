// The Settings page's footer: the version and maker, and the offered update
// with its button, or the line saying it is being installed.
#pragma once
#include <QWidget>
#include <functional>
#include <optional>

#include "kit/kit.h"
#include "windows/settings_state.h"

namespace settings_footer {

inline constexpr const char* MAKER = "Quarlox contributors";

struct Footer {
  QWidget* root = nullptr;
  kit::Pill* update = nullptr;
  kit::Text* updating = nullptr;
};

// `install` installs the release on offer.
Footer build(std::function<void()> install);
void render(const Footer& footer, const std::optional<settings_page::Offer>& offer);

}  // namespace settings_footer
