// The values the Settings page hands to the settings: a chosen folder that
// can be stored exactly, and the custom host's header as it is composed.
#pragma once
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "services/settings.h"

namespace settings_values {

// The note shown under the folder row when a chosen folder is refused.
inline constexpr std::string_view FOLDER_REFUSED = "That folder's name can't be kept exactly. Choose another.";
// The note shown while the folder captures go to has a path that is not
// UTF-8 text: the history could not list them, so none is saved there.
inline constexpr std::string_view FOLDER_NOT_UTF8 =
    "Screenshots can't be saved in this folder: its path isn't UTF-8 text, which the history can't list. Choose "
    "another.";

// The note under a text field, or for the token, after an edit or a paste
// that would have made it longer than its `limit` of characters.
std::string too_long(size_t limit);

// The folder's bytes as the text to store, or none when the settings could not
// keep them exactly: bytes that are not UTF-8 (they would be stored altered),
// white space at either end (the settings trim it away), and more than
// settings::TEXT_LIMIT characters.
std::optional<std::string> folder_text(std::string_view bytes);
// The same for a folder a file dialog returned; a name that came from bytes
// that are not UTF-8 shows up there with U+FFFD in it and names nothing.
std::optional<std::string> storable_folder(const QString& chosen);

// The text without control characters (C0, DEL and C1).
std::string without_controls(std::string_view text);
// A typed header name without control characters and ':', so that a pasted
// line break or colon never makes a header that fails or splits differently.
std::string header_name(std::string_view typed);
// The `custom_header` for the page's sign-in state: the name cleaned as
// above, the value without control characters.
std::string compose_header(settings::SignIn choice, std::string_view name, std::string_view value);

}  // namespace settings_values
