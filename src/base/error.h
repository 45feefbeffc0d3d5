// Errors as values: a message with a chain of context phrases, and Result<T>.
#pragma once
#include <expected>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

namespace base {

struct Error {
  // phrases[0] is the innermost (the original message); later entries are
  // contexts added on the way out.
  std::vector<std::string> phrases;
  // The system's error number when the failure came from the system, else 0.
  int os_code = 0;

  Error() = default;
  explicit Error(std::string message) { phrases.push_back(std::move(message)); }

  // Wraps the error in one more context phrase (outermost from now on).
  Error context(std::string phrase) && {
    phrases.push_back(std::move(phrase));
    return std::move(*this);
  }
  Error context(std::string phrase) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(phrase));
  }

  // "{}": the outermost phrase alone.
  std::string outer() const { return phrases.empty() ? std::string() : phrases.back(); }
  // "{:#}": every phrase, outermost first, joined by ": ".
  std::string full() const;
  // The innermost message, as the failing call gave it.
  const std::string& root() const;
};

// An error from errno-style codes: the system's text for `code`.
Error os_error(int code);
Error os_error(int code, std::string context);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
  Result(Error e) : std::expected<T, Error>(std::unexpected(std::move(e))) {}

  // Adds a context phrase to a failure; a success passes through.
  Result context(std::string phrase) && {
    if (!this->has_value()) return Result(std::move(this->error()).context(std::move(phrase)));
    return std::move(*this);
  }
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Result() : std::expected<void, Error>() {}
  Result(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
  Result(Error e) : std::expected<void, Error>(std::unexpected(std::move(e))) {}

  Result context(std::string phrase) && {
    if (!this->has_value()) return Result(std::move(this->error()).context(std::move(phrase)));
    return std::move(*this);
  }
};

using Status = Result<void>;

inline Status ok() { return {}; }
inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace base

// fmt support: "{}" shows the outermost phrase, "{:#}" the whole chain.
template <>
struct fmt::formatter<base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    const std::string text = alternate ? e.full() : e.outer();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
