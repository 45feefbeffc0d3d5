// A file path held as its bare string. std::filesystem::path also keeps a
// parsed list of its parts on the heap, some hundreds of bytes a path; a
// store of many paths holds this instead and makes a std::filesystem::path
// only where one is used.
#pragma once
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class FilePath {
 public:
  FilePath() = default;
  FilePath(std::string text) : text_(std::move(text)) {}
  FilePath(const char* text) : text_(text) {}
  FilePath(const std::filesystem::path& path) : text_(path.native()) {}

  operator std::filesystem::path() const { return text_; }
  std::filesystem::path fs() const { return text_; }

  const std::string& native() const { return text_; }
  const std::string& string() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  std::filesystem::path filename() const { return fs().filename(); }
  std::filesystem::path stem() const { return fs().stem(); }
  std::filesystem::path lexically_normal() const { return fs().lexically_normal(); }

  // Compared as std::filesystem::path compares, part by part.
  friend bool operator==(const FilePath& a, const FilePath& b) { return a.fs() == b.fs(); }
  friend bool operator==(const FilePath& a, const std::filesystem::path& b) { return a.fs() == b; }
  friend bool operator==(const FilePath& a, const std::string& b) { return a.fs() == std::filesystem::path(b); }
  friend bool operator==(const FilePath& a, std::string_view b) { return a.fs() == std::filesystem::path(b); }
  friend bool operator==(const FilePath& a, const char* b) { return a.fs() == std::filesystem::path(b); }
  friend std::ostream& operator<<(std::ostream& out, const FilePath& p) { return out << p.fs(); }

 private:
  std::string text_;
};

}  // namespace base
