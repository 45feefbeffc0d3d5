// The lines of "history.jsonl": the record of one capture, the link and gone
// lines that follow it, their JSON text both ways, and the merge of a file's
// lines into its captures.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file_path.h"

namespace history {

// Caches the local time zone's offset for one quarter-hour of capture ids, so
// that filling many entries in a row asks the time zone only when it changes.
struct OffsetMemo {
  bool set = false;
  uint64_t quarter = 0;  // capture id / 900,000
  int64_t offset = 0;    // milliseconds to add to UTC for local time
};

// One capture.
struct Entry {
  uint64_t id = 0;
  base::FilePath path;
  std::string app;
  std::string title;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> url;
  std::optional<std::string> delete_;
  // In memory only: the lower-case search text and the local minute of the
  // day. A read text is folded onto `lookup` on a fifth line, unless it is
  // plain (history_filter::plain): the store then points `read` at its own
  // copy, which the search looks through as it is, so no text is held twice.
  std::string lookup;
  uint16_t minute = 0;
  std::string_view read;  // into History::texts (no data: none); set by the store

  // The app name, else the file stem, else "".
  std::string name() const;
  // app, title, file name and link on four lines, lower-cased.
  std::string lookup_text() const;
  // The whole search text: `lookup` with the folded `read` text on a fifth line.
  std::string search_text() const;
  // Sets `lookup` to lookup_text() and `minute` to the local minute of the day.
  void fill_lookup(OffsetMemo& memo);
};

// Capture `id` was uploaded.
struct LinkLine {
  uint64_t id = 0;
  std::string url;
  std::optional<std::string> delete_;
};

// The upload of capture `id` was taken down.
struct GoneLine {
  uint64_t id = 0;
  bool gone = true;
};

// One line of history.jsonl.
using Line = std::variant<Entry, LinkLine, GoneLine>;

// The largest id there is (2^63 - 1).
inline constexpr uint64_t ID_LIMIT = 0x7FFF'FFFF'FFFF'FFFFull;
// The largest id a history line may carry; lines above it are skipped.
inline constexpr uint64_t LOADED_ID_LIMIT = ID_LIMIT - (uint64_t(1) << 32);

// The compact JSON forms of the three line kinds, without the "\n". A capture
// fails only when its path is not valid UTF-8 or holds a NUL.
base::Result<std::string> line_text(const Entry& entry);
std::string line_text(const LinkLine& line);
std::string line_text(const GoneLine& line);
// Reads one line: a capture record, else a link line, else a gone line.
std::optional<Line> parse_line(std::string_view text);

// The captures of a history file's text in ascending id order. The lines of
// one capture id, in file order, make its entry: a capture line replaces what
// came before it, a link or gone line changes the capture line before it and
// is dropped without one. Unreadable lines and lines above LOADED_ID_LIMIT
// are skipped and counted in the log.
std::vector<Entry> merge_lines(std::string_view text);

}  // namespace history
