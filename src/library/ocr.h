// Background reading of the text in captures: the "ocr" worker, its queue,
// and the two text records it keeps in the data folder ("text.jsonl" and one
// "text/{id}.json" word-box file per capture).
#pragma once
#include <QImage>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_path.h"
#include "library/history.h"
#include "library/ocr_reading.h"

namespace ocr {

// (capture id, capture file)
using Capture = std::pair<uint64_t, base::FilePath>;
// Reads an 8-bit RGBA picture.
using Recogniser = std::function<base::Result<Reading>(const QImage& picture)>;
// Hands (capture id, text) pairs to the history.
using TextSink = std::function<void(std::vector<std::pair<uint64_t, std::string>>)>;

// The process-wide state lives until the process ends: the worker is never
// joined, so nothing it waits on may be destroyed at exit.

// The worker's copy of the "read_text" setting.
inline std::atomic<bool> ENABLED{false};

// The queue: capture id to capture file, taken newest first.
struct Work {
  std::mutex mutex;
  std::map<uint64_t, base::FilePath> queue;
  std::condition_variable wake;
};
inline Work& WORK = *new Work;

// The captures that count as read; absent until "text.jsonl" was loaded.
struct Done {
  std::mutex mutex;
  std::optional<std::set<uint64_t>> ids;
};
inline Done& DONE = *new Done;

// Held while the text records are written or deleted.
// Lock order: FILES, then DONE, then WORK. INSTALLED is never held with another.
inline std::mutex& FILES = *new std::mutex;

// Display names of the languages the reader knows, filled once by the worker.
struct Installed {
  std::mutex mutex;
  std::vector<const char*> names;
};
inline Installed& INSTALLED = *new Installed;

// Sets ENABLED from the settings, follows their changes and the history's,
// and starts the "ocr" thread (also when reading is off).
void start();
// Queues captures, as (capture id, file path) pairs, for reading (UI thread).
void want(std::vector<Capture> captures);

// The observer of the settings: reacts when "read_text" changed.
void switched();
// The observer of the history: queues the captures it gained since it was
// last told (loaded or new), as want() does.
void history_changed(const history::History& store);

// The word boxes of one capture; empty when its file is missing or invalid.
std::vector<Word> words(uint64_t id);

// The languages the reader knows; empty until the worker has started.
std::vector<const char*> languages();

std::filesystem::path text_file();
std::filesystem::path boxes_folder();

// The body of the "ocr" thread; never returns.
[[noreturn]] void run();

// The pieces of the worker, in the order it runs them.

// What "text.jsonl" holds: the captures counted as read and the latest text
// of every capture with a record.
struct Stored {
  std::set<uint64_t> read;
  std::map<uint64_t, std::string> texts;
};
Stored load(const std::filesystem::path& file);

// The worker's first steps: the language list, the stored texts, the set of
// read captures, and one message with every stored text that is not empty.
void begin(std::vector<const char*> languages, const TextSink& text_read);

// How long the worker waits with nothing to read before it lets the
// reader's engine go.
inline constexpr std::chrono::milliseconds ENGINE_IDLE{5000};

// Takes the newest queued capture, waiting while the queue is empty. Given
// `went_idle`, calls it once the queue has been empty for `idle` (and waits on).
Capture take(std::chrono::milliseconds idle = {}, const std::function<void()>& went_idle = {});

// The most pixels a big picture (image_lru::is_big) is read at, a 4K screen's
// worth: the drawing window may hold the picture's full decode meanwhile,
// and the reader's decode, its grey copy and the recogniser's own copies
// then come to a few tens of megabytes beside it.
inline constexpr int64_t READING_PIXELS = int64_t(8) << 20;

// The size a capture of `full` pixels is read at: its own, unless it is big;
// then the largest size of its shape within READING_PIXELS, and the word
// boxes are scaled back to the capture's pixels.
QSize reading_size(QSize full);

// Reads one capture and keeps its records. True when it reached the writing
// step, after which the worker pauses.
bool read_capture(const Capture& capture, const Recogniser& recognise, const TextSink& text_read);

// Applies a new "read_text" value. `captures` lists the history's captures
// (asked only when reading is switched on); `cleared` tells the history that
// what was read is gone.
void switch_to(bool on, const std::function<std::vector<Capture>()>& captures, const std::function<void()>& cleared);

// The record formats.
std::string record_line(const Line& line);  // without the "\n"
std::optional<Line> parse_line(std::string_view text);
std::string boxes_json(const std::vector<Word>& words);
std::optional<std::vector<Word>> parse_boxes(std::string_view text);
// The shortest text that reads back as the same float; "null" when not finite.
void append_json_float(std::string& out, float value);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("read-text").
void register_test_commands();
#endif

}  // namespace ocr
