// The Settings page's upload host card: the host toggles, each host's fields,
// and for the custom host its sign-in section, where the token (or header
// value) shows as a masked box, an empty box offering Paste and Type, or the
// open editor.
#pragma once
#include <QWidget>
#include <functional>

#include "kit/kit.h"
#include "services/settings.h"
#include "windows/settings_state.h"

namespace settings_host_card {

inline constexpr const char* IMGUR_SITE = "https://imgur.com";
inline constexpr const char* IMGUR_REGISTER = "https://api.imgur.com/oauth2/addclient";
inline constexpr const char* UPLOAD_URL_EXAMPLE = "https://example.com/upload";

struct Card {
  QWidget* root = nullptr;
  kit::Pill *imgur_toggle = nullptr, *catbox_toggle = nullptr, *custom_toggle = nullptr;
  QWidget *imgur = nullptr, *catbox = nullptr, *custom = nullptr;
  kit::Pill *sign_in_none = nullptr, *sign_in_bearer = nullptr, *sign_in_other = nullptr;
  kit::Text* sign_in_none_note = nullptr;
  QWidget* header_name_part = nullptr;
  QWidget* token_area = nullptr;
  QWidget* editor_part = nullptr;
  kit::Text* editor_note = nullptr;
  QWidget* empty_part = nullptr;
  kit::Text* empty_note = nullptr;
  kit::Pill* token_paste = nullptr;
  QWidget* token_part = nullptr;
  kit::Text* token_preview = nullptr;
  kit::Text* token_count = nullptr;
  kit::Text* token_note = nullptr;
};

// The page's token operations, which the card's buttons call.
struct Actions {
  std::function<void(settings::SignIn)> set_sign_in;
  std::function<void()> open_editor;
  std::function<void()> close_editor;
  std::function<void()> save;
  std::function<void()> paste;
  std::function<void()> remove;
};

Card build(const settings_page::Inputs& inputs, settings_page::TextInput* editor, Actions actions);
void render(const Card& card, const settings::Settings& s, const settings_page::State& state);

}  // namespace settings_host_card
