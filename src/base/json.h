// Writing JSON strings byte-exactly where a file format fixes the bytes.
#pragma once
#include <string>
#include <string_view>

namespace base {

// Appends `text` as a JSON string: `"` and `\` get a backslash; U+0008,
// U+0009, U+000A, U+000C and U+000D are \b \t \n \f \r; every other character
// below U+0020 is \u00XX with lower-case hex digits; everything else, U+007F
// and all of non-ASCII included, is written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace base
