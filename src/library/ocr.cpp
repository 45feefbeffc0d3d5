#include "library/ocr.h"

#include "base/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "services/paths.h"
#include "services/log.h"
#include "services/settings.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/history.h"
#include "library/image_lru.h"
#include "library/ocr_imp.h"

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace ocr {

namespace {

// A failure to set the reader up repeats for every capture: it is logged
// once per run.
std::atomic<bool> setup_failure_logged{false};

std::string system_text(int code) { return base::os_error(code).root(); }

// Parses strict JSON: a key given twice in an object makes it invalid.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    else if (event == E::object_end && !keys.empty()) keys.pop_back();
    else if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), check, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// A capture's picture as the reader is given it, and the capture's own size.
struct Decoded {
  QImage picture;
  QSize full;
};

// Decodes a capture file by its extension into 8-bit RGBA. A big one is
// decoded straight at its reading size, never in full, and made 8-bit grey
// in place: the reader would copy four bytes a pixel, where grey it copies
// one, and the decode's own memory shrinks to a quarter.
std::optional<Decoded> decode(const std::filesystem::path& file) {
  QSize full;
  base::Result<QImage> picture = image_lru::decode_rgba(file, [&full](QSize size) {
    full = size;
    return reading_size(size);
  });
  if (!picture) return std::nullopt;
  if (!full.isValid()) full = picture->size();  // only a big picture is asked to shrink
  if (image_lru::is_big(full)) {
    picture->convertTo(QImage::Format_Grayscale8);
    if (picture->isNull()) return std::nullopt;
  }
  return Decoded{std::move(*picture), full};
}

// Moves the word boxes of a picture read at `read` into the pixels of the
// capture, `full`.
void to_capture_pixels(std::vector<Word>& words, QSize read, QSize full) {
  if (read == full || read.isEmpty()) return;
  const double sx = double(full.width()) / read.width(), sy = double(full.height()) / read.height();
  for (Word& w : words) {
    w.x = static_cast<float>(w.x * sx);
    w.y = static_cast<float>(w.y * sy);
    w.width = static_cast<float>(w.width * sx);
    w.height = static_cast<float>(w.height * sy);
  }
}

// Appends one record to "text.jsonl", ending a torn last line first so the
// record starts a line of its own.
base::Status append_record(const std::filesystem::path& file, std::string_view line) {
  return base::append_regular(file, fmt::format("{}\n", line));
}

// Puts captures into the queue (under DONE, then WORK) and wakes the worker.
void queue(const std::vector<Capture>& captures) {
  std::lock_guard done(DONE.mutex);
  std::lock_guard work(WORK.mutex);
  for (const auto& [id, file] : captures) {
    if (DONE.ids && DONE.ids->contains(id)) continue;
    WORK.queue.insert_or_assign(id, file);
  }
  WORK.wake.notify_one();
}

void send_cleared() { history::send(history::Event::TextsCleared{}); }

// The ids of the history's captures as last told, ascending.
std::vector<uint64_t>& known_ids() {
  static auto* ids = new std::vector<uint64_t>;
  return *ids;
}

std::vector<Capture> history_captures() {
  std::vector<Capture> captures;
  captures.reserve(history::global()->entries.size());
  for (const history::Entry& entry : history::global()->entries) captures.emplace_back(entry.id, entry.path);
  return captures;
}

}  // namespace

QSize reading_size(QSize full) {
  if (!image_lru::is_big(full)) return full;
  // The largest size of the same shape within the bound; a side that cannot
  // shrink below a pixel leaves the other the whole bound.
  const int64_t pixels = READING_PIXELS;
  const double scale = std::sqrt(double(pixels) / (double(full.width()) * full.height()));
  int64_t width = std::clamp(static_cast<int>(full.width() * scale), 1, full.width());
  int64_t height = std::clamp(static_cast<int>(full.height() * scale), 1, full.height());
  if (width * height > pixels) {
    if (width > height) width = pixels / height;
    else height = pixels / width;
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

std::filesystem::path text_file() { return paths::data_dir() / "text.jsonl"; }
std::filesystem::path boxes_folder() { return paths::data_dir() / "text"; }

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

std::string record_line(const Line& line) {
  std::string out = fmt::format("{{\"id\":{},\"text\":", line.id);
  base::append_json_string(out, line.text);
  out += line.boxes ? ",\"boxes\":true}" : ",\"boxes\":false}";
  return out;
}

namespace {

// The value of a \uXXXX escape below U+0080, else nothing.
std::optional<char> ascii_escape(std::string_view hex) {
  if (hex.size() < 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + 4, value, 16);
  if (ec != std::errc{} || end != hex.data() + 4 || value >= 0x80) return std::nullopt;
  return static_cast<char>(value);
}

std::optional<char> simple_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// A record exactly as record_line writes it, read without a JSON tree: the
// text is the only allocation, so reading many records leaves no holes
// between the texts that are kept. Any other form is for the full parser.
std::optional<Line> parse_written(std::string_view s) {
  constexpr std::string_view head = "{\"id\":", middle = ",\"text\":\"";
  if (!s.starts_with(head)) return std::nullopt;
  size_t i = head.size();
  uint64_t id = 0;
  const auto [digits_end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), id);
  const size_t digits = static_cast<size_t>(digits_end - (s.data() + i));
  if (ec != std::errc{} || digits == 0 || (digits > 1 && s[i] == '0')) return std::nullopt;
  i += digits;
  if (s.substr(i, middle.size()) != middle) return std::nullopt;
  i += middle.size();
  size_t size = 0, j = i;
  for (; j < s.size() && s[j] != '"'; ++j, ++size) {
    if (static_cast<unsigned char>(s[j]) < 0x20) return std::nullopt;
    if (s[j] != '\\') continue;
    if (j + 1 >= s.size()) return std::nullopt;
    if (s[j + 1] == 'u') {
      if (!ascii_escape(s.substr(j + 2))) return std::nullopt;
      j += 5;
    } else if (simple_escape(s[j + 1])) {
      j += 1;
    } else {
      return std::nullopt;
    }
  }
  if (j >= s.size()) return std::nullopt;
  const std::string_view tail = s.substr(j + 1);
  const bool boxes = tail == ",\"boxes\":true}";
  if (!boxes && tail != ",\"boxes\":false}") return std::nullopt;
  std::string text;
  text.reserve(size);
  for (size_t k = i; k < j; ++k) {
    if (s[k] != '\\') {
      text += s[k];
    } else if (s[k + 1] == 'u') {
      text += *ascii_escape(s.substr(k + 2));
      k += 5;
    } else {
      text += *simple_escape(s[++k]);
    }
  }
  if (!base::is_utf8(text)) return std::nullopt;
  return Line{id, std::move(text), boxes};
}

}  // namespace

std::optional<Line> parse_line(std::string_view text) {
  if (auto written = parse_written(text)) return written;
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto id = value->find("id");
  const auto words = value->find("text");
  const auto boxes = value->find("boxes");
  if (id == value->end() || !id->is_number_unsigned()) return std::nullopt;
  if (words == value->end() || !words->is_string()) return std::nullopt;
  if (boxes != value->end() && !boxes->is_boolean()) return std::nullopt;
  return Line{id->get<uint64_t>(), words->get<std::string>(), boxes != value->end() && boxes->get<bool>()};
}

std::string boxes_json(const std::vector<Word>& words) {
  std::string out = "[";
  for (const Word& w : words) {
    if (out.size() > 1) out += ',';
    out += '[';
    for (float v : {w.x, w.y, w.width, w.height}) {
      append_json_float(out, v);
      out += ',';
    }
    base::append_json_string(out, w.text);
    out += ']';
  }
  out += ']';
  return out;
}

std::optional<std::vector<Word>> parse_boxes(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Word> words;
  words.reserve(value->size());
  for (const nlohmann::json& item : *value) {
    if (!item.is_array() || item.size() != 5 || !item[4].is_string()) return std::nullopt;
    float v[4];
    for (size_t i = 0; i < 4; ++i) {
      if (item[i].is_null()) v[i] = NAN;  // written for a value that was not finite
      else if (item[i].is_number()) v[i] = item[i].get<float>();
      else return std::nullopt;
    }
    words.push_back(Word{v[0], v[1], v[2], v[3], item[4].get<std::string>()});
  }
  return words;
}

Stored load(const std::filesystem::path& file) {
  Stored stored;
  // Only a regular file is read, and only as far as it reached when opened.
  base::Result<std::string> bytes = base::read_file(file);
  if (!bytes) return stored;
  const std::string_view all = *bytes;
  // The records are kept in file order first and put in the sets after: the
  // nodes that are dropped then lie together, not one between each two texts.
  std::vector<Line> records;
  records.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  for (size_t pos = 0; pos < all.size();) {
    const size_t end = std::min(all.find('\n', pos), all.size());
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not UTF-8 is one bad record, not the end of the file.
    if (!base::is_utf8(line)) continue;
    if (auto record = parse_line(line)) records.push_back(std::move(*record));
  }
  for (const Line& record : records)
    if (record.boxes) stored.read.insert(record.id);
  for (Line& record : records) stored.texts.insert_or_assign(record.id, std::move(record.text));
  return stored;
}

void begin(std::vector<const char*> languages, const TextSink& text_read) {
  {
    std::lock_guard lock(INSTALLED.mutex);
    INSTALLED.names = std::move(languages);
  }
  {
    Stored stored = load(text_file());
    const size_t count = stored.read.size();
    {
      std::lock_guard lock(DONE.mutex);
      DONE.ids = std::move(stored.read);
    }
    if (count > 0) paths::log(fmt::format("text read from {} captures before", count));
    std::vector<std::pair<uint64_t, std::string>> texts;
    texts.reserve(stored.texts.size());
    for (auto& [id, text] : stored.texts)
      if (!text.empty()) texts.emplace_back(id, std::move(text));
    if (!texts.empty()) text_read(std::move(texts));
  }
  // Reading the file and its records freed far more than the texts keep.
  base::give_back_free_pages();
}

Capture take(std::chrono::milliseconds idle, const std::function<void()>& went_idle) {
  std::unique_lock lock(WORK.mutex);
  const auto queued = [] { return !WORK.queue.empty(); };
  if (went_idle && !WORK.wake.wait_for(lock, idle, queued)) {
    lock.unlock();
    went_idle();
    lock.lock();
  }
  WORK.wake.wait(lock, queued);
  auto newest = std::prev(WORK.queue.end());
  Capture capture{newest->first, std::move(newest->second)};
  WORK.queue.erase(newest);
  return capture;
}

bool read_capture(const Capture& capture, const Recogniser& recognise, const TextSink& text_read) {
  const auto& [id, file] = capture;
  {
    std::lock_guard lock(DONE.mutex);
    if (DONE.ids && DONE.ids->contains(id)) return false;
  }
  std::optional<Decoded> decoded = decode(file);
  if (!decoded) return false;
  base::Result<Reading> reading = recognise(decoded->picture);
  const QSize read_at = decoded->picture.size(), full_size = decoded->full;
  decoded.reset();  // the reading is done with the pixels
  if (!reading) {
    const bool setup = reading.error().outer() == SETUP_FAILED;
    if (!setup || !setup_failure_logged.exchange(true))
      paths::log(fmt::format("could not read the text in {}: {:#}", base::outside_path(file), reading.error()));
    return false;
  }
  setup_failure_logged = false;  // the reader works again: a new failure is news
  to_capture_pixels(reading->words, read_at, full_size);

  std::string text = base::lossy_utf8(reading->text);
  {
    std::lock_guard files(FILES);
    if (!ENABLED) return true;
    if (!reading->words.empty()) {
      const std::filesystem::path folder = boxes_folder();
      const std::filesystem::path box_file = folder / fmt::format("{}.json", id);
      base::Status kept = base::create_dirs(folder, 0700);
      if (kept) {
        kept = base::write_atomic(box_file, folder / fmt::format(".{}.json.tmp", id), boxes_json(reading->words), 0600,
                                  "the word boxes");
      }
      if (!kept) paths::log(fmt::format("could not keep where the words in a capture sit: {}", kept.error().root()));
    }
    if (auto appended = append_record(text_file(), record_line(Line{id, text, true})); !appended) {
      paths::log(fmt::format("could not keep the text read from a capture: {}", appended.error().root()));
      return true;
    }
    std::lock_guard done(DONE.mutex);
    if (!DONE.ids) DONE.ids.emplace();
    DONE.ids->insert(id);
  }
  if (!text.empty()) text_read({{id, std::move(text)}});
  return true;
}

void run() {
  begin(installed_languages(), history::text_read);
  for (;;) {
    const Capture capture = take(ENGINE_IDLE, [] { release_engine(); });
    if (read_capture(capture, read, history::text_read)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void want(std::vector<Capture> captures) {
  if (!ENABLED) return;
  queue(captures);
}

void switch_to(bool on, const std::function<std::vector<Capture>()>& captures, const std::function<void()>& cleared) {
  if (ENABLED.exchange(on) == on) return;
  if (on) {
    paths::log("reading text in captures was turned on");
    const std::vector<Capture> all = captures();
    if (ENABLED) queue(all);
    return;
  }
  paths::log("reading text in captures was turned off, so what was read is deleted");
  {
    std::lock_guard work(WORK.mutex);
    WORK.queue.clear();
  }
  {
    std::lock_guard files(FILES);
    {
      std::lock_guard done(DONE.mutex);
      if (DONE.ids) DONE.ids->clear();
    }
    if (unlink(text_file().c_str()) != 0 && errno != ENOENT)
      paths::log(fmt::format("could not delete the text read from captures: {}", system_text(errno)));
    std::error_code ec;
    std::filesystem::remove_all(boxes_folder(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      paths::log(fmt::format("could not delete where the words in captures sit: {}", system_text(ec.value())));
  }
  cleared();
}

void history_changed(const history::History& store) {
  // The history only gains captures: most changes (a text, a link, a
  // thumbnail) leave the count, and then nothing is new.
  std::vector<uint64_t>& known = known_ids();
  if (store.entries.size() == known.size()) return;
  std::vector<Capture> gained;
  size_t k = 0;
  for (const history::Entry& entry : store.entries) {
    while (k < known.size() && known[k] < entry.id) ++k;
    if (k < known.size() && known[k] == entry.id) continue;
    gained.emplace_back(entry.id, entry.path);
  }
  known.clear();
  known.reserve(store.entries.size());
  for (const history::Entry& entry : store.entries) known.push_back(entry.id);
  want(std::move(gained));
}

void switched() { switch_to(settings::global()->read_text, history_captures, send_cleared); }

std::vector<Word> words(uint64_t id) {
  auto bytes = base::read_file(boxes_folder() / fmt::format("{}.json", id));
  if (!bytes) return {};
  return parse_boxes(*bytes).value_or(std::vector<Word>{});
}

std::vector<const char*> languages() {
  std::lock_guard lock(INSTALLED.mutex);
  return INSTALLED.names;
}

void start() {
  ENABLED = settings::global()->read_text;
  settings::global().subscribe([](const settings::Settings&) { switched(); });
  history::global().subscribe(history_changed);
  history_changed(history::global().get());
  if (auto started = base::spawn_detached("ocr", [] { run(); }); !started)
    paths::log(fmt::format("could not start reading text in captures: {}", started.error().root()));
}

#ifdef QUARLOX_TEST_BUILD
void register_test_commands() {
  // What the settings page's text-reading switch does.
  instance::register_test_command("read-text", [](const std::string& value) {
    (void)settings::update([on = value == "on"](settings::Settings& s) { s.read_text = on; });
  });
}
#endif

}  // namespace ocr
