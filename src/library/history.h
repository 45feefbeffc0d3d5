// The capture history: capture ids, the records of "history.jsonl", the
// thumbnails, the in-memory store with its events, loading and the folder scan.
#pragma once
#include <functional>
#include <QImage>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file_path.h"
#include "base/global.h"
#include "base/time.h"

namespace history {

using IdSet = std::unordered_set<uint64_t>;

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
// The furthest loading raises the counter, whatever ids the file or the
// folder scan gave: it leaves room for 2^32 captures below LOADED_ID_LIMIT,
// so every id handed out later is one the next load takes again. A scanned
// file time beyond it counts as no time.
inline constexpr uint64_t COUNTER_LIMIT = LOADED_ID_LIMIT - (uint64_t(1) << 32);
// The largest capture id handed out or loaded so far.
extern std::atomic<uint64_t> LAST_ID;
// Serialises appends to history.jsonl; guards no data.
extern std::mutex WRITES;

// A new capture id: the clock in Unix milliseconds, made strictly increasing.
uint64_t next_id();
// The same rule for a given clock reading.
uint64_t next_id_at(uint64_t now_ms);
// Raises LAST_ID to at least `id`, or to COUNTER_LIMIT for an id above it.
void raise_last_id(uint64_t id);

// The compact JSON forms of the three line kinds, without the "\n". A capture
// fails only when its path is not valid UTF-8.
base::Result<std::string> line_text(const Entry& entry);
std::string line_text(const LinkLine& line);
std::string line_text(const GoneLine& line);
// Reads one line: a capture record, else a link line, else a gone line.
std::optional<Line> parse_line(std::string_view text);

std::filesystem::path history_path();
std::filesystem::path thumbnails_dir();
std::filesystem::path thumbnail_path(uint64_t id);

// Appends one capture line; failures are logged.
void append(const Entry& entry);
// Appends `text` unchanged under WRITES; failures are logged.
void append_text(std::string_view text);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// At most 480 x 300, never larger than the picture, at least 1 x 1.
Size thumbnail_size(uint32_t width, uint32_t height);
// Box-average reduction of an RGBA8888 picture: every source pixel counts in
// exactly one target pixel, each channel averaged on its own.
QImage reduce(const QImage& rgba, Size size);
// Writes the thumbnail of capture `id` from an RGBA picture of thumbnail size
// as a JPEG, through a temporary file.
base::Status write_thumbnail(uint64_t id, const QImage& rgba);
// The ids that have a thumbnail file.
IdSet existing_thumbnails();

// The store: every known capture in ascending id order.
struct History {
  std::vector<Entry> entries;
  IdSet thumbs;
  IdSet uploading;
  IdSet deleting;
  std::unordered_map<uint64_t, std::string> texts;  // as read, not folded
  uint64_t generation = 0;

  History() = default;
  // A copy's entries read the copy's texts.
  History(const History& other);
  History& operator=(const History& other);
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;

  // Binary search by id; nullptr when absent.
  const Entry* find(uint64_t id) const;
};

// The messages to the store, applied on the UI thread in the order sent.
struct Event {
  struct Loaded {
    std::vector<Entry> entries;
    IdSet thumbs;
  };
  struct Recorded {
    Entry entry;
    std::optional<QImage> preview;  // BGRA, thumbnail size
    bool thumbnail = false;
    bool uploading = false;
  };
  struct Linked {
    std::string url;
    std::optional<std::string> delete_;
    uint64_t id = 0;
  };
  struct Gone {
    uint64_t id = 0;
  };
  struct Texts {
    std::vector<std::pair<uint64_t, std::string>> texts;
  };
  struct TextsCleared {};
  struct TakeDownEnded {
    uint64_t id = 0;
  };
  struct UploadEnded {
    uint64_t id = 0;
  };
  struct Thumbnail {
    uint64_t id = 0;
  };
  using Kind = std::variant<Loaded, Recorded, Linked, Gone, Texts, TextsCleared, TakeDownEnded, UploadEnded, Thumbnail>;
  Kind kind;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  Event(K&& k) : kind(std::forward<K>(k)) {}
  Event() = default;
};

// The History UI global.
base::Global<History>& global();

// Installs the empty store, starts the "history" thread that loads the file
// (or scans `screenshots`) and the UI task that applies events. Once only.
void start(std::filesystem::path screenshots);
// Sends an event to the store; dropped before start().
void send(Event event);
// Applies one event to a store (the UI task's step).
void apply(History& store, Event event);

// Records a capture that has just been saved: a new id, its thumbnail, its
// capture line and a Recorded event. Callable from any thread.
uint64_t record(const std::filesystem::path& path, const QImage& picture, std::string app, std::string title,
                bool uploading, bool preview);
// Hands texts read from captures to the store; nothing for an empty list.
void text_read(std::vector<std::pair<uint64_t, std::string>> texts);
// The search text of an entry with its read text, when there is one.
std::string searchable(const Entry& entry, const std::unordered_map<uint64_t, std::string>& texts);
// Sets an entry's `lookup` and `read` from its fields and its read text in
// `texts`, which must outlive the entry's use of `read`.
void attach_text(Entry& entry, const std::unordered_map<uint64_t, std::string>& texts);
// The date label of a capture: "Today 14:05", "Yesterday 09:12", "Mar 3, 10:00", "Mar 3 2024, 10:00".
std::string when(uint64_t id_ms, const base::LocalTime& now);

// What loading produces before the store hears of it.
struct Loading {
  std::vector<Entry> entries;
  IdSet thumbs;
  std::vector<Entry> missing;  // entries without a thumbnail, newest first
};
// Reads history.jsonl (or scans `screenshots` when it is missing), merges its
// lines, raises LAST_ID and fills the search texts. Logs as it goes.
Loading read_history(const std::filesystem::path& screenshots);
// The body of the "history" thread: read_history, Loaded, then the missing thumbnails.
void load(const std::filesystem::path& screenshots);

// The PNG files of `folder` (and of its direct subfolders when `enter`), with
// their modified times in Unix milliseconds.
void collect_pngs(const std::filesystem::path& folder, bool enter,
                  std::vector<std::pair<uint64_t, std::filesystem::path>>& out);
// Entries with increasing ids for the collected files, oldest first; files
// whose picture header cannot be read are skipped.
std::vector<Entry> scan_folder(std::vector<std::pair<uint64_t, std::filesystem::path>> files);

namespace testing {
// Lets a test program point the thumbnails folder at a new data folder.
void forget_thumbnails_dir();
}  // namespace testing

// Text reading stands above the history (it reads the entries), so start-up
// installs where loaded and new captures are handed for reading.
struct Hooks {
  // ocr::want: captures handed over for reading.
  std::function<void(std::vector<std::pair<uint64_t, base::FilePath>>)> read_text;
};
void set_hooks(Hooks hooks);

// The records the upload workers leave behind.
// Records that capture `id`'s upload was taken down: the gone line, then a
// Gone event. Called by the take-down worker.
void link_gone(uint64_t id);

// Records capture `id`'s new link: the link line, then a Linked event.
void record_link(uint64_t id, const std::string& link, const std::optional<std::string>& code);
// Ends the upload mark of a capture whose upload gave no link.
void upload_ended(uint64_t id);
// Ends the take-down mark of a capture whose take-down failed.
void take_down_ended(uint64_t id);


}  // namespace history
