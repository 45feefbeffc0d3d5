/*
 * Turns what was chosen or typed into text the settings can hold. A folder is accepted unchanged
 * or refused, since an altered path would name a different place; header parts are cleaned
 * instead.
 */
#include "windows/settings_values.h"

#include <QFile>
#include <QFileInfo>
#include <fmt/format.h>

#include "base/text.h"

namespace settings_values {

std::string too_long(size_t limit) {
  return fmt::format("That is too long to keep: this takes at most {} characters, so it was left as it was.", limit);
}

std::optional<std::string> folder_text(std::string_view bytes) {
  if (bytes.empty() || !base::is_utf8(bytes)) return std::nullopt;
  // Trimming can only shorten the text, so comparing sizes is enough to find white space at either
  // end.
  if (base::trim(bytes).size() != bytes.size()) return std::nullopt;
  if (base::char_count(bytes) > settings::TEXT_LIMIT) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> storable_folder(const QString& chosen) {
  const QByteArray bytes = QFile::encodeName(chosen);
  // A folder may really have U+FFFD in its name, so the character alone refuses nothing: the path
  // must also not exist.
  if (chosen.contains(QChar::ReplacementCharacter) && !QFileInfo::exists(chosen)) return std::nullopt;
  return folder_text(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::string without_controls(std::string_view text) {
  const std::string valid = base::is_utf8(text) ? std::string(text) : base::lossy_utf8(text);
  std::string out;
  for (char32_t c : base::decode(valid)) {
    if (base::is_control(c)) continue;
    base::append_utf8(out, c);
  }
  return out;
}

std::string header_name(std::string_view typed) {
  // A pasted "X-Key:" with a line break after it becomes "X-Key": the break goes here, the colon
  // below.
  std::string name = without_controls(typed);
  std::erase(name, ':');
  return name;
}

std::string compose_header(settings::SignIn choice, std::string_view name, std::string_view value) {
  return settings::sign_in_header(choice, header_name(name), without_controls(value));
}

}  // namespace settings_values
