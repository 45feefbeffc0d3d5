// The text folding that makes search blind to case and to fullwidth forms:
// the history keeps each capture's search text in this form, and the filters
// fold the query the same way (namespace history_filter, as the filters name it).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace history_filter {

// Full Unicode lower-casing, one character at a time.
std::string lower(std::string_view text);
// The search form of a text: fullwidth forms to ASCII, runs of spaces and
// tabs to one space (none between two CJK characters), lower case.
std::string fold(std::string_view text);
// Appends the search form of `text` to `out`.
void fold_into(std::string& out, std::string_view text);
// Whether a text's search form differs from it only in ASCII case and in
// runs of spaces and tabs: every other character is its own search form and
// no blanks stand between two CJK characters. A search word (which holds no
// blank) occurs in the search form of such a text exactly when it occurs in
// the text with ASCII letters lowered, so the text can be searched as it is.
bool plain(std::string_view text);
// Whether a recognised word matches one of the search words.
bool word_matches(std::string_view word, const std::vector<std::string>& words);

bool is_cjk(char32_t c);

}  // namespace history_filter
