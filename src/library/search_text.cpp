/*
 * Turns text into its search form one character at a time: ASCII bytes are handled directly, while
 * other characters are decoded from UTF-8 and lower-cased through ICU. Folding also maps fullwidth
 * forms and holds back each run of blanks until the next character shows whether it becomes a
 * space. The plain test walks text by the same rules without building the result, so a change to
 * the folding must be made there too. Word matching folds the recognised word itself but takes the
 * search words as they stand, so those must arrive already folded.
 */
#include "library/search_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <vector>

#include "base/text.h"

namespace history_filter {

namespace {

// Full lower-case mapping of one character (U+0130 becomes two).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += base::ascii_lower(static_cast<char>(c));
    return;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  // A mapping that does not fit in dst leaves the character as it was. Exactly 8 units is
  // accepted, since the loop below goes by len and needs no terminator.
  if (U_FAILURE(status) || len > 8) {
    base::append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 l;
    // U16_NEXT moves i past one or two units, which is why the loop header has no increment.
    U16_NEXT(dst, i, len, l);
    base::append_utf8(out, static_cast<char32_t>(l));
  }
}

bool alphanumeric(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// Characters above U+FFFF and CJK punctuation such as U+3001 count as not CJK, so blanks beside
// them are kept as one space.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

namespace {

// Lower-cases a run of ASCII into place at the end of `out`.
size_t append_ascii_lower(std::string& out, const unsigned char* p, size_t i, size_t n) {
  size_t j = i;
  while (j < n && p[j] < 0x80) ++j;
  const size_t at = out.size();
  out.resize(at + (j - i));
  char* d = out.data() + at;
  for (size_t k = i; k < j; ++k) d[k - i] = static_cast<char>(p[k] >= 'A' && p[k] <= 'Z' ? p[k] + 32 : p[k]);
  return j;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  // Only a first guess: U+0130 grows from two bytes to three when lowered.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = 0;
  while (pos < text.size()) {
    if (p[pos] < 0x80) pos = append_ascii_lower(out, p, pos, text.size());
    else append_lower(out, base::decode_at(text, pos));
  }
  return out;
}

// The blank and CJK state covers `text` alone, not what `out` already ends with, so a leading run
// of blanks always gives a space. `text` must not point into `out`, whose memory may move.
// Examples: "A  B" gives "a b", "中 文" gives "中文", "中 a" stays.
void fold_into(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool have_last = false;
  bool last_cjk = false;
  bool in_run = false;
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // A stretch of ASCII in one go. ASCII is never CJK, so a run of blanks
      // before an ASCII character always becomes one space; the output is at
      // most one byte longer than the stretch (a run left from before it).
      size_t j = i;
      while (j < n && p[j] < 0x80) ++j;
      const size_t at = out.size();
      out.resize(at + (j - i) + 1);
      char* const d0 = out.data() + at;
      char* d = d0;
      for (size_t k = i; k < j; ++k) {
        const unsigned char b = p[k];
        if (b == ' ' || b == '\t') {
          in_run = true;
          continue;
        }
        if (in_run) *d++ = ' ';
        in_run = false;
        *d++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        have_last = true;
        last_cjk = false;
      }
      out.resize(at + static_cast<size_t>(d - d0));
      i = j;
      continue;
    }
    char32_t c = base::decode_at(text, i);
    // Done before the blank and CJK tests so that they see the mapped character: U+FF21 less
    // 0xFEE0 is U+0041, "A", which append_lower then makes "a".
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    else if (c == 0x3000) c = ' ';
    if (c == ' ') {
      in_run = true;
      continue;
    }
    const bool cjk = is_cjk(c);
    if (in_run && !(have_last && last_cjk && cjk)) out += ' ';
    in_run = false;
    append_lower(out, c);
    have_last = true;
    last_cjk = cjk;
  }
  // A trailing run stays as one space even after a CJK character, as nothing follows to join it
  // to.
  if (in_run) out += ' ';
}

bool plain(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool last_cjk = false, blanks = false;  // of the last character that is no blank; blanks since it
  std::string folded;
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      if (p[i] == ' ' || p[i] == '\t') {
        blanks = true;
      } else {
        last_cjk = false;
        blanks = false;
      }
      ++i;
      continue;
    }
    const size_t at = i;
    const char32_t c = base::decode_at(text, i);
    // Tested apart from the lower-casing below, because a form such as U+FF01 is its own lower
    // case and would pass there.
    if ((c >= 0xFF01 && c <= 0xFF5E) || c == 0x3000) return false;
    // Its own lower case, byte for byte (a malformed byte never is).
    folded.clear();
    append_lower(folded, c);
    if (folded != text.substr(at, i - at)) return false;
    const bool cjk = is_cjk(c);
    if (cjk && last_cjk && blanks) return false;
    last_cjk = cjk;
    blanks = false;
  }
  return true;
}

std::string fold(std::string_view text) {
  std::string out;
  fold_into(out, text);
  return out;
}

bool word_matches(std::string_view word, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string folded = fold(word);
  // Trimming works on whole characters, so it cannot cut a UTF-8 sequence: "(Hello)," becomes
  // "hello".
  std::vector<char32_t> chars = base::decode(folded);
  size_t a = 0, b = chars.size();
  while (a < b && !alphanumeric(chars[a])) ++a;
  while (b > a && !alphanumeric(chars[b - 1])) --b;
  // A word of punctuation alone matches nothing; left empty, it would be found inside every search
  // word.
  if (a == b) return false;
  std::string stripped;
  bool all_cjk = true;
  for (size_t i = a; i < b; ++i) {
    base::append_utf8(stripped, chars[i]);
    all_cjk = all_cjk && is_cjk(chars[i]);
  }
  for (const std::string& w : words) {
    if (stripped.find(w) != std::string::npos) return true;
    // A recognised CJK word may be just a piece of the search word, so "中" matches "中文". Other
    // scripts are left out, or "a" would match "cat".
    if (all_cjk && w.find(stripped) != std::string::npos) return true;
  }
  return false;
}

}  // namespace history_filter
