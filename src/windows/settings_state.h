// The Settings page's own state, apart from its widgets: what the hotkey
// recorder is doing, the text fields, the custom host's token and its editor,
// and the notes the cards show. The page owns one; each card renders from it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "services/session.h"
#include "services/settings.h"

namespace text_input {
class TextInput;
}

namespace settings_page {

using text_input::TextInput;

// The hotkey recorder's state.
struct Status {
  enum class Kind { Idle, Recording, Saved, Failed } kind = Kind::Idle;
  std::string text;  // Recording: the hint, empty for none; Failed: the message
  bool operator==(const Status&) const = default;
};

// The seven single-line text fields, each editing one setting.
struct Inputs {
  TextInput* file_name = nullptr;
  TextInput* client_id = nullptr;
  TextInput* user_hash = nullptr;
  TextInput* upload_url = nullptr;
  TextInput* field_name = nullptr;
  TextInput* header_name = nullptr;
  TextInput* link_path = nullptr;
};

// A text field whose edit was refused for its length, and its text then:
// the field's note says why until that text changes.
struct Refused {
  TextInput* input = nullptr;
  std::string text;
};

// The custom host's token (or header value) and its editor.
struct Token {
  std::string value;
  TextInput* editor = nullptr;
};

// The release the footer offers.
struct Offer {
  std::string version;
  bool installing = false;
};

struct State {
  Status status;
  session::Autostart autostart;
  std::optional<std::string> startup_note;  // after a failed change of start at login
  std::optional<std::string> folder_note;   // after a refused folder
  Inputs inputs;
  std::optional<Refused> refused;
  Token token;
  std::optional<std::string> token_note;  // after a paste with no text
  bool editing = false;                   // the token editor is open
  settings::SignIn sign_in = settings::SignIn::None;
  uint64_t generation = 0;  // ties a recording's time-out to that recording
};

}  // namespace settings_page
