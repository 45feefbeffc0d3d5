/*
 * Turns a capture's template, local time, window and title into a file-name stem. The text goes
 * through a fixed order: placeholders are filled in, the result is cleaned and cut to length, then
 * its ends are stripped and reserved names are handled. Cleaning must come after expansion,
 * because a title may itself hold a slash or other forbidden character. Nothing is kept between
 * calls.
 */
#include "capture/naming.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace naming {

namespace {

// A file name may have 255 bytes; the stem keeps room for "_", "-{n}" and ".png".
constexpr size_t MAX_CHARS = 150;
constexpr size_t MAX_BYTES = 200;
constexpr size_t TITLE_CHARS = 60;

// Advances by whole decoded characters, so the cut never falls inside a multi-byte one; a shorter
// text comes back whole.
std::string first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < text.size(); ++i) (void)base::decode_at(text, pos);
  return std::string(text.substr(0, pos));
}

// Scans only the template, never the inserted values, so a title containing "{date}" stays as it
// is. Unknown names are copied with their braces, and an unclosed "{" copies the rest verbatim.
std::string expand(std::string_view tmpl, const base::LocalTime& time, std::string_view app, std::string_view title) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TIME_FIELDS{{
      {"date", "%Y-%m-%d"},
      {"time", "%H-%M-%S"},
      {"year", "%Y"},
      {"month", "%m"},
      {"day", "%d"},
      {"hour", "%H"},
      {"minute", "%M"},
      {"second", "%S"},
  }};
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out += tmpl.substr(pos);
      break;
    }
    out += tmpl.substr(pos, open - pos);
    const size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      out += tmpl.substr(open);
      break;
    }
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    bool known = true;
    if (name == "window") out += app;
    else if (name == "title") out += first_chars(title, TITLE_CHARS);
    else {
      known = false;
      for (const auto& [field, pattern] : TIME_FIELDS)
        if (name == field) {
          out += base::format_time(time, pattern);
          known = true;
          break;
        }
    }
    if (!known) out += tmpl.substr(open, close - open + 1);
    pos = close + 1;
  }
  return out;
}

bool forbidden(char32_t c) {
  if (base::is_control(c)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
  }
}

std::string sanitise(std::string_view expanded) {
  const std::string valid = base::lossy_utf8(expanded);
  std::string out;
  size_t pos = 0;
  for (size_t count = 0; count < MAX_CHARS && pos < valid.size(); ++count) {
    const char32_t c = base::decode_at(valid, pos);
    std::string one;
    base::append_utf8(one, forbidden(c) ? U'-' : c);
    // Stops before a character that would pass the byte limit: with 3-byte characters, 66 make 198
    // bytes and the 67th is left out.
    if (out.size() + one.size() > MAX_BYTES) break;
    out += one;
  }
  return out;
}

// Only the part before the first dot counts, in any ASCII case, so "CON.backup" matches as well as
// "com1", while "com10" does not.
bool device_name(std::string_view text) {
  const std::string head = base::ascii_lower(text.substr(0, text.find('.')));
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return true;
  return head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) && head[3] >= '0' && head[3] <= '9';
}

}  // namespace

std::string file_stem(std::string_view tmpl, const base::LocalTime& time, std::string_view app,
                      std::string_view title) {
  if (base::trim(tmpl).empty()) tmpl = DEFAULT_TEMPLATE;
  const std::string mapped = sanitise(expand(tmpl, time, app, title));
  // Other systems drop trailing dots and spaces from names: strip both, in
  // any mix, so that a name of only dots and spaces falls back below.
  std::string_view text = base::trim(mapped);
  // One pass is not enough for mixed endings: "a. ." becomes "a." and then "a". The loop ends when
  // a pass removes nothing.
  for (;;) {
    const size_t before = text.size();
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    text = base::trim(text);
    if (text.size() == before) break;
  }
  if (text.empty()) return "Screenshot";
  if (device_name(text)) return "_" + std::string(text);
  return std::string(text);
}

}  // namespace naming
