// JSON: strings written byte-exactly where a file format fixes the bytes, and
// the top-level members of an object read one by one, repeats included.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Appends `text` as a JSON string: `"` and `\` get a backslash; U+0008,
// U+0009, U+000A, U+000C and U+000D are \b \t \n \f \r; every other character
// below U+0020 is \u00XX with lower-case hex digits; everything else, U+007F
// and all of non-ASCII included, is written as it is.
void append_json_string(std::string& out, std::string_view text);

// The value of a top-level member: a scalar as it stands, a nested object or
// array by its kind alone (what it holds is read past, repeats and all).
struct JsonValue {
  // Unsigned is a whole number of 0 or more; Integer a negative one.
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Binary, Object, Array };
  Type type = Type::Null;
  bool flag = false;    // a Bool's value
  uint64_t number = 0;  // an Unsigned's value
  std::string text{};   // a String's value
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool repeated = false;  // the object gave this name before
};

enum class JsonEnd {
  Read,       // the text is one object, and every member was handed over
  Stopped,    // the member reader returned false
  NotObject,  // the text holds a value that is not an object
  Malformed,  // the text is not one JSON value
};

struct JsonRead {
  JsonEnd end = JsonEnd::Read;
  std::string message;  // for Malformed: the parser's words, without its tag
};

// Reads `text` as one JSON object, with nothing after it but white space,
// and hands `member` each top-level member in the order given, as soon as its
// value begins: members before a fault further on are handed over too.
// Reading stops when `member` returns false.
JsonRead read_json_members(std::string_view text, const std::function<bool(JsonMember&)>& member);

}  // namespace base
