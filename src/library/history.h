// The capture history's store: capture ids, appends to "history.jsonl", the
// in-memory store with its events, loading and the folder scan. The lines'
// format is in history_line, the thumbnails in thumbnail.
#pragma once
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
#include "library/history_line.h"
#include "library/thumbnail.h"

namespace history {

using IdSet = std::unordered_set<uint64_t>;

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

std::filesystem::path history_path();

// Appends one capture line; failures are logged.
void append(const Entry& entry);
// Appends `text` unchanged under WRITES; failures are logged.
void append_text(std::string_view text);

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
    std::optional<QImage> preview{};  // BGRA, thumbnail size
    bool thumbnail = false;
    bool uploading = false;
  };
  struct Linked {
    std::string url;
    std::optional<std::string> delete_{};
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
  requires std::is_constructible_v<Kind, K&&> Event(K&& k) : kind(std::forward<K>(k)) {}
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

// What recording a capture gave: its id, and whether its line was written.
struct Recording {
  uint64_t id = 0;
  base::Status line;
};
// Records a capture that has just been saved: a new id, its thumbnail, its
// capture line and a Recorded event. Once the line is written, the note made
// while the file was saved (history_note; none: empty) is cleared. Callable
// from any thread.
Recording record(const std::filesystem::path& path, const QImage& picture, std::string app, std::string title,
                 bool uploading, bool preview, const std::filesystem::path& note = {});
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

namespace testing {
// Lets a test program forget the files this run recorded: a later test's
// file may get the inode of an earlier test's removed one.
void forget_recorded_files();
}  // namespace testing

}  // namespace history
