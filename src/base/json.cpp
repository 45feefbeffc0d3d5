#include "base/json.h"

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

namespace base {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

// The names an object has given so far. Most objects have a handful, looked
// through in a row; a long one gets a hash set, so that a file of many keys
// is not read in quadratic time.
class Names {
 public:
  // False when `name` was given before.
  bool add(const std::string& name) {
    if (!many_.empty()) return many_.insert(name).second;
    for (const std::string& n : few_)
      if (n == name) return false;
    few_.push_back(name);
    if (few_.size() > 32) many_.insert(few_.begin(), few_.end());
    return true;
  }

 private:
  std::vector<std::string> few_;
  std::unordered_set<std::string> many_;
};

// A SAX pass that follows the depth: members of the top-level object are
// handed over, anything deeper is read past.
class MemberReader {
 public:
  using json = nlohmann::json;
  using Type = JsonValue::Type;
  explicit MemberReader(const std::function<bool(JsonMember&)>& member) : member_(member) {}

  JsonRead read;

  bool null() { return value(Type::Null); }
  bool boolean(bool v) {
    JsonValue x{Type::Bool};
    x.flag = v;
    return value(std::move(x));
  }
  bool number_integer(json::number_integer_t) { return value(Type::Integer); }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue x{Type::Unsigned};
    x.number = v;
    return value(std::move(x));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Type::Float); }
  bool string(json::string_t& v) {
    JsonValue x{Type::String};
    x.text = std::move(v);
    return value(std::move(x));
  }
  bool binary(json::binary_t&) { return value(Type::Binary); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!value(Type::Object)) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!value(Type::Array)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    pending_.repeated = !names_.add(k);
    pending_.name = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drops the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[")) {
      const size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    read = {JsonEnd::Malformed, std::move(what)};
    return false;
  }

 private:
  bool value(Type type) { return value(JsonValue{type}); }
  // One value at whatever depth: only the top-level object's own count.
  bool value(JsonValue v) {
    if (depth_ == 0) {
      read.end = JsonEnd::NotObject;
      return false;
    }
    if (depth_ > 1) return true;
    pending_.value = std::move(v);
    if (member_(pending_)) return true;
    read.end = JsonEnd::Stopped;
    return false;
  }

  const std::function<bool(JsonMember&)>& member_;
  int depth_ = 0;
  JsonMember pending_;
  Names names_;
};

}  // namespace

JsonRead read_json_members(std::string_view text, const std::function<bool(JsonMember&)>& member) {
  MemberReader reader(member);
  // Strict: a second value after the object is a fault of the text.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true) &&
      reader.read.end == JsonEnd::Read)
    reader.read.end = JsonEnd::Malformed;
  return std::move(reader.read);
}

}  // namespace base
