// UTF-8 checks, Unicode White_Space trimming and ASCII-only case folding.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

bool is_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes one scalar at `pos` of valid UTF-8, advancing `pos`.
char32_t decode_at(std::string_view text, size_t& pos);
std::vector<char32_t> decode(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode(const std::u32string& text);
size_t char_count(std::string_view text);  // Unicode scalars

// Unicode format characters (category Cf: bidirectional overrides,
// zero-width marks) and the line and paragraph separators (Zl, Zp): unseen,
// they change how a text reads or where its line ends.
bool is_format_or_separator(char32_t c);
bool has_format_or_separator(std::string_view text);

// A text that came from outside (a host's answer, a feed record, a window
// title, a file name) made fit for a log line, a toast or an alert: invalid
// UTF-8, control characters (C0, DEL, C1), format characters (but the
// zero-width joiners and emoji tags, which only join glyphs) and separators
// become U+FFFD, and a text of more than OUTSIDE_TEXT_LIMIT scalars is cut to
// that many, the last being "…".
inline constexpr size_t OUTSIDE_TEXT_LIMIT = 300;
std::string outside_text(std::string_view text);
// A path's bytes the same way (a file name is outside text too).
std::string outside_path(const std::filesystem::path& path);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// A C0 or C1 control character, or DEL.
bool is_control(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool has_white_space(std::string_view text);
// Splits at runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace base
