/*
 * Checks, decodes and cleans UTF-8 text. One validator decides what counts as a sequence, and the
 * decoder built on it turns a byte it rejects into U+FFFD and moves on by one, so loops over a
 * text end on any input. Counting, trimming and splitting work on those decoded characters, while
 * the case-blind comparisons look at bytes and fold only A to Z. Trimming and splitting return
 * views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <QChar>
#include <algorithm>

namespace base {

namespace {

// Length of the valid UTF-8 sequence at `p`, or 0 when it is not valid.
size_t valid_length(const unsigned char* p, size_t left) {
  // Read without a check, so left must be at least 1.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  // The lead byte keeps 5, 4 or 3 payload bits for n of 2, 3 or 4. E2 82 AC starts at 2, grows to
  // 0x82 and ends as 0x20AC.
  char32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // min turns down overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused too.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = valid_length(p + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = valid_length(p + i, bytes.size() - i);
    if (n == 0) {
      // One mark covers the rejected byte and the continuation bytes after it: E2 82 before a
      // letter gives one U+FFFD here, but two through decode_at.
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix: the lead byte and any continuation bytes
      // that could have belonged to it.
      ++i;
      while (i < bytes.size() && (p[i] & 0xC0) == 0x80) ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Needs pos below text.size(), and leaves it on the next character. A returned U+FFFD may also be
// one that really stands in the text.
char32_t decode_at(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  size_t n = valid_length(p, text.size() - pos);
  if (n == 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t v = n == 1 ? p[0] : (p[0] & (0x7F >> n));
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
  pos += n;
  return v;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_at(text, pos));
  return out;
}

// The lead byte takes the top bits and each later byte six more: U+20AC splits into 2, 2 and 2C,
// written as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    decode_at(text, pos);
    ++n;
  }
  return n;
}

bool is_format_or_separator(char32_t c) {
  const QChar::Category category = QChar::category(c);
  // Format characters include the ones that change reading direction, such as U+202E; the two
  // separators break lines without being controls.
  return category == QChar::Other_Format || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
}

bool has_format_or_separator(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_format_or_separator(decode_at(text, pos))) return true;
  return false;
}

std::string outside_text(std::string_view text) {
  // The joiners and emoji tags only join glyphs (emoji sequences, Indic
  // conjuncts): they change neither the reading order nor the lines.
  const auto joins_glyphs = [](char32_t c) { return c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F); };
  const auto unfit = [&](char32_t c) { return is_control(c) || (is_format_or_separator(c) && !joins_glyphs(c)); };
  std::string out;
  // A character takes at most four bytes, so the cap keeps a huge text from reserving more than
  // the result can use.
  out.reserve(std::min(text.size(), OUTSIDE_TEXT_LIMIT * 4));
  size_t pos = 0;
  for (size_t count = 0; pos < text.size(); ++count) {
    const char32_t c = decode_at(text, pos);
    // The last place is the ellipsis when more follows.
    if (count == OUTSIDE_TEXT_LIMIT - 1 && pos < text.size()) {
      // The character just decoded gives way to the ellipsis. With a limit of 3, "abc" would stay
      // whole and "abcd" would become "ab" and the ellipsis.
      out += "\u2026";
      break;
    }
    append_utf8(out, unfit(c) ? char32_t(0xFFFD) : c);
  }
  return out;
}

// Invalid bytes are mended first, so a broken sequence shows as one mark and takes one place of
// the limit.
std::string outside_path(const std::filesystem::path& path) { return outside_text(lossy_utf8(path.native())); }

// U+0085 is both a control here and white space below.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_white_space(decode_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // start is now on a lead byte or a stray one. The character there must finish exactly at end:
    // a space followed by a lone 0x80 stops the trim.
    size_t pos = start;
    if (!is_white_space(decode_at(text, pos)) || pos != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool has_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size())
    if (is_white_space(decode_at(text, pos))) return true;
  return false;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // here is where the character begins, since decoding moves pos past it; a word is cut at here
    // so that its closing white space stays out.
    size_t here = pos;
    bool ws = is_white_space(decode_at(text, pos));
    if (ws && in_word) {
      out.push_back(text.substr(start, here - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = here;
      in_word = true;
    }
  }
  // A word that reaches the end of the text meets no white space to close it. Empty or blank text
  // gives an empty list.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of non-ASCII characters are 0x80 or above, so they pass unchanged and the length stays
  // the same.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace base
