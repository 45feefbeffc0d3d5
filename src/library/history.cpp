#include "library/history.h"
#include "base/json.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

#include "services/paths.h"
#include "base/channel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/search_text.h"
#include "library/image_lru.h"
#include "library/notify.h"

namespace history {

namespace {
using TextReader = std::function<void(std::vector<std::pair<uint64_t, base::FilePath>>)>;
TextReader& text_reader() {
  static auto* r = new TextReader;
  return *r;
}
void want_texts(std::vector<std::pair<uint64_t, base::FilePath>> captures) {
  if (text_reader()) text_reader()(std::move(captures));
}
}  // namespace

void set_hooks(Hooks hooks) { text_reader() = std::move(hooks.read_text); }

std::atomic<uint64_t> LAST_ID{0};
std::mutex WRITES;

// ---------------------------------------------------------------- capture ids

uint64_t next_id_at(uint64_t now) {
  uint64_t last = LAST_ID.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t candidate = last + 1 <= now ? now : last + 1;
    if (LAST_ID.compare_exchange_weak(last, candidate, std::memory_order_seq_cst, std::memory_order_acquire))
      return candidate;
  }
}

namespace {
// The clock in Unix milliseconds; 0 before the epoch.
uint64_t unix_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}
}  // namespace

uint64_t next_id() { return next_id_at(unix_ms_now()); }

void raise_last_id(uint64_t id) {
  id = std::min(id, COUNTER_LIMIT);
  uint64_t last = LAST_ID.load(std::memory_order_acquire);
  while (last < id && !LAST_ID.compare_exchange_weak(last, id, std::memory_order_seq_cst, std::memory_order_acquire)) {
  }
}

// ---------------------------------------------------------------- lines

namespace {

void put_string(std::string& out, std::string_view s) { base::append_json_string(out, s); }

void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put_link(std::string& out, const std::optional<std::string>& url, const std::optional<std::string>& del) {
  if (url) {
    out += ",";
    put_key(out, "url");
    put_string(out, *url);
  }
  if (del) {
    out += ",";
    put_key(out, "delete");
    put_string(out, *del);
  }
}

}  // namespace

base::Result<std::string> line_text(const Entry& e) {
  const std::string& path = e.path.native();
  if (!base::is_utf8(path)) return base::fail("path contains invalid UTF-8 characters");
  std::string out;
  out.reserve(128);
  out += "{";
  put_key(out, "id");
  out += std::to_string(e.id);
  out += ",";
  put_key(out, "path");
  put_string(out, path);
  out += ",";
  put_key(out, "app");
  put_string(out, e.app);
  out += ",";
  put_key(out, "title");
  put_string(out, e.title);
  out += ",";
  put_key(out, "width");
  out += std::to_string(e.width);
  out += ",";
  put_key(out, "height");
  out += std::to_string(e.height);
  put_link(out, e.url, e.delete_);
  out += "}";
  return out;
}

std::string line_text(const LinkLine& l) {
  std::string out;
  out.reserve(128);
  out += "{";
  put_key(out, "id");
  out += std::to_string(l.id);
  put_link(out, l.url, l.delete_);
  out += "}";
  return out;
}

std::string line_text(const GoneLine& g) {
  return fmt::format("{{\"id\":{},\"gone\":{}}}", g.id, g.gone ? "true" : "false");
}

namespace {

using Value = base::JsonValue;

// The top-level members of one JSON object: the first of a repeated name,
// and the names given more than once.
struct Members {
  std::vector<std::pair<std::string, Value>> items;
  std::vector<std::string> repeated;  // names given more than once

  const Value* get(std::string_view key) const {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  // True when one of a shape's keys is given twice: the line does not fit that shape.
  bool repeats(std::initializer_list<std::string_view> keys) const {
    for (const std::string& r : repeated)
      for (std::string_view k : keys)
        if (r == k) return true;
    return false;
  }
};

std::optional<uint64_t> unsigned_of(const Value* v, uint64_t max = UINT64_MAX) {
  if (!v || v->type != Value::Type::Unsigned || v->number > max) return std::nullopt;
  return v->number;
}

// An optional text member: absent when missing or null.
bool optional_text(const Value* v, std::optional<std::string>& out) {
  if (!v || v->type == Value::Type::Null) return true;
  if (v->type != Value::Type::String) return false;
  out = v->text;
  return true;
}

std::optional<Entry> capture_of(const Members& m) {
  if (m.repeats({"id", "path", "app", "title", "width", "height", "url", "delete"})) return std::nullopt;
  auto id = unsigned_of(m.get("id"));
  const Value* path = m.get("path");
  auto width = unsigned_of(m.get("width"), UINT32_MAX);
  auto height = unsigned_of(m.get("height"), UINT32_MAX);
  if (!id || !path || path->type != Value::Type::String || !width || !height) return std::nullopt;
  Entry e;
  e.id = *id;
  e.path = path->text;
  e.width = static_cast<uint32_t>(*width);
  e.height = static_cast<uint32_t>(*height);
  for (auto [key, field] : {std::pair{"app", &e.app}, std::pair{"title", &e.title}}) {
    const Value* v = m.get(key);
    if (!v) continue;
    if (v->type != Value::Type::String) return std::nullopt;
    *field = v->text;
  }
  if (!optional_text(m.get("url"), e.url) || !optional_text(m.get("delete"), e.delete_)) return std::nullopt;
  return e;
}

std::optional<LinkLine> link_of(const Members& m) {
  if (m.repeats({"id", "url", "delete"})) return std::nullopt;
  auto id = unsigned_of(m.get("id"));
  const Value* url = m.get("url");
  if (!id || !url || url->type != Value::Type::String) return std::nullopt;
  LinkLine l{*id, url->text, std::nullopt};
  if (!optional_text(m.get("delete"), l.delete_)) return std::nullopt;
  return l;
}

std::optional<GoneLine> gone_of(const Members& m) {
  if (m.repeats({"id", "gone"})) return std::nullopt;
  auto id = unsigned_of(m.get("id"));
  const Value* gone = m.get("gone");
  if (!id || !gone || gone->type != Value::Type::Bool) return std::nullopt;
  return GoneLine{*id, gone->flag};
}

}  // namespace

std::optional<Line> parse_line(std::string_view text) {
  if (!base::is_utf8(text)) return std::nullopt;
  Members m;
  const base::JsonRead read = base::read_json_members(text, [&m](base::JsonMember& member) {
    if (member.repeated) m.repeated.push_back(std::move(member.name));
    else m.items.emplace_back(std::move(member.name), std::move(member.value));
    return true;
  });
  if (read.end != base::JsonEnd::Read) return std::nullopt;
  if (auto e = capture_of(m)) return Line(std::move(*e));
  if (auto l = link_of(m)) return Line(std::move(*l));
  if (auto g = gone_of(m)) return Line(*g);
  return std::nullopt;
}

// ---------------------------------------------------------------- files

namespace {

// Threads that outlive main's return use these: made once, never destroyed.
std::mutex& thumbs_dir_mutex = *new std::mutex;
std::optional<std::filesystem::path>& thumbs_dir = *new std::optional<std::filesystem::path>;

// Writes under WRITES, which the caller holds.
void append_locked(std::string_view text) {
  const std::filesystem::path dir = paths::data_dir();
  base::Status made = base::create_dirs(dir, 0700);
  if (!made) {
    paths::log(fmt::format("could not update the history: {}", made.error()));
    return;
  }
  // Only ever a regular file: a FIFO put in its place would hold every
  // writer, a link to a device would swallow the lines.
  base::Status wrote = base::append_regular(history_path(), text);
  if (!wrote) paths::log(fmt::format("could not update the history: {}", wrote.error()));
}

std::optional<std::string> capture_line(const Entry& e) {
  auto line = line_text(e);
  if (!line) {
    paths::log(fmt::format("could not write a history line: {}", line.error()));
    return std::nullopt;
  }
  *line += '\n';
  return std::move(*line);
}

}  // namespace

std::filesystem::path history_path() { return paths::data_dir() / "history.jsonl"; }

std::filesystem::path thumbnails_dir() {
  std::lock_guard lock(thumbs_dir_mutex);
  if (!thumbs_dir) thumbs_dir = paths::data_dir() / "thumbnails";
  return *thumbs_dir;
}

std::filesystem::path thumbnail_path(uint64_t id) { return thumbnails_dir() / fmt::format("{}.jpg", id); }

namespace testing {
void forget_thumbnails_dir() {
  std::lock_guard lock(thumbs_dir_mutex);
  thumbs_dir.reset();
}
}  // namespace testing

void append_text(std::string_view text) {
  std::lock_guard lock(WRITES);
  append_locked(text);
}

void append(const Entry& entry) {
  if (auto line = capture_line(entry)) append_text(*line);
}

// ---------------------------------------------------------------- thumbnails

Size thumbnail_size(uint32_t width, uint32_t height) {
  const float scale = std::min({480.0f / static_cast<float>(width), 300.0f / static_cast<float>(height), 1.0f});
  auto side = [scale](uint32_t v) {
    const float r = std::round(static_cast<float>(v) * scale);
    return r < 1.0f ? 1u : static_cast<uint32_t>(r);
  };
  return {side(width), side(height)};
}

QImage reduce(const QImage& picture, Size size) {
  const QImage src = picture.format() == QImage::Format_RGBA8888 ? picture
                                                                  : picture.convertToFormat(QImage::Format_RGBA8888);
  const uint32_t sw = static_cast<uint32_t>(src.width()), sh = static_cast<uint32_t>(src.height());
  const uint32_t tw = size.width, th = size.height;
  QImage out(static_cast<int>(tw), static_cast<int>(th), QImage::Format_RGBA8888);
  if (out.isNull()) return out;
  if (sw == 0 || sh == 0) {
    out.fill(0);  // nothing to average
    return out;
  }
  // Box edges: target pixel t covers source [t*s/t_n, (t+1)*s/t_n).
  std::vector<uint32_t> xs(tw + 1), ys(th + 1);
  for (uint32_t t = 0; t <= tw; ++t) xs[t] = static_cast<uint32_t>(uint64_t(t) * sw / tw);
  for (uint32_t t = 0; t <= th; ++t) ys[t] = static_cast<uint32_t>(uint64_t(t) * sh / th);
  std::vector<uint32_t> acc(size_t(tw) * 4);
  for (uint32_t ty = 0; ty < th; ++ty) {
    std::fill(acc.begin(), acc.end(), 0);
    for (uint32_t sy = ys[ty]; sy < ys[ty + 1]; ++sy) {
      const uchar* row = src.constScanLine(static_cast<int>(sy));
      uint32_t* a = acc.data();
      for (uint32_t tx = 0; tx < tw; ++tx, a += 4) {
        uint32_t r = 0, g = 0, b = 0, al = 0;
        const uchar* p = row + size_t(xs[tx]) * 4;
        for (uint32_t sx = xs[tx]; sx < xs[tx + 1]; ++sx, p += 4) {
          r += p[0];
          g += p[1];
          b += p[2];
          al += p[3];
        }
        a[0] += r;
        a[1] += g;
        a[2] += b;
        a[3] += al;
      }
    }
    uchar* dst = out.scanLine(static_cast<int>(ty));
    const uint32_t rows = ys[ty + 1] - ys[ty];
    for (uint32_t tx = 0; tx < tw; ++tx) {
      const uint32_t n = (xs[tx + 1] - xs[tx]) * rows;
      for (int c = 0; c < 4; ++c) dst[tx * 4 + c] = static_cast<uchar>((acc[tx * 4 + c] + n / 2) / n);
    }
  }
  return out;
}

base::Status write_thumbnail(uint64_t id, const QImage& picture) {
  const std::filesystem::path dir = thumbnails_dir();
  if (auto made = base::create_dirs(dir, 0700); !made) return std::move(made).context("creating the thumbnail folder");
  // Red, green and blue of every pixel; alpha is dropped, not blended.
  const QImage src = picture.format() == QImage::Format_RGBA8888 ? picture
                                                                  : picture.convertToFormat(QImage::Format_RGBA8888);
  QImage rgb(src.width(), src.height(), QImage::Format_RGB888);
  for (int y = 0; y < src.height(); ++y) {
    const uchar* s = src.constScanLine(y);
    uchar* d = rgb.scanLine(y);
    for (int x = 0; x < src.width(); ++x) {
      d[x * 3] = s[x * 4];
      d[x * 3 + 1] = s[x * 4 + 1];
      d[x * 3 + 2] = s[x * 4 + 2];
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(82);
  if (rgb.isNull() || !writer.write(rgb))
    return base::fail(writer.errorString().toStdString()).context("encoding the thumbnail");
  // Through a temporary name, so that a crash never leaves a torn file that
  // counts as a thumbnail ("{id}.jpg.tmp" has no number for a stem).
  const std::filesystem::path path = thumbnail_path(id);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::Status wrote =
      base::write_atomic(path, tmp, std::string_view(bytes.constData(), size_t(bytes.size())), 0600, "the thumbnail");
  if (!wrote) {
    ::unlink(tmp.c_str());
    base::Error e(wrote.error().root());
    e.os_code = wrote.error().os_code;
    return std::move(e).context("writing the thumbnail");
  }
  return base::ok();
}

namespace {

// An unsigned decimal with an optional leading "+", digits only.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The file name without its last extension (a leading dot is no extension).
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

IdSet existing_thumbnails() {
  IdSet out;
  DIR* d = opendir(thumbnails_dir().c_str());
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    const std::string_view stem = stem_of(name);
    if (!base::is_utf8(stem)) continue;
    if (auto id = parse_u64(stem)) out.insert(*id);
  }
  closedir(d);
  return out;
}

// ---------------------------------------------------------------- entries

std::string Entry::name() const {
  if (!app.empty()) return app;
  return base::lossy_utf8(path.stem().native());
}

std::string Entry::lookup_text() const {
  return history_filter::lower(fmt::format("{}\n{}\n{}\n{}", app, title, base::lossy_utf8(path.filename().native()),
                                           url ? *url : std::string()));
}

void Entry::fill_lookup(OffsetMemo& memo) {
  lookup = lookup_text();
  const uint64_t quarter = id / 900'000;
  if (!memo.set || memo.quarter != quarter) {
    int64_t offset = 0;
    const uint64_t secs = id / 1000;
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(secs);
    if (secs <= static_cast<uint64_t>(INT64_MAX) && localtime_r(&t, &tm)) offset = int64_t(tm.tm_gmtoff) * 1000;
    memo = {true, quarter, offset};
  }
  constexpr int64_t DAY = 86'400'000;
  int64_t r = (static_cast<int64_t>(id % DAY) + memo.offset % DAY) % DAY;
  if (r < 0) r += DAY;
  minute = static_cast<uint16_t>(r / 60'000);
}

const Entry* History::find(uint64_t id) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), id, [](const Entry& e, uint64_t v) { return e.id < v; });
  return it != entries.end() && it->id == id ? &*it : nullptr;
}

std::string searchable(const Entry& entry, const std::unordered_map<uint64_t, std::string>& texts) {
  auto it = texts.find(entry.id);
  if (it == texts.end()) return entry.lookup_text();
  std::string out = entry.lookup_text();
  out += '\n';
  history_filter::fold_into(out, it->second);
  return out;
}

void attach_text(Entry& entry, const std::unordered_map<uint64_t, std::string>& texts) {
  entry.read = {};
  auto it = texts.find(entry.id);
  if (it != texts.end() && history_filter::plain(it->second)) {
    // Copied into the buffer it has, which mostly holds this already: the
    // loader's heap is left without a hole per capture.
    const std::string lookup = entry.lookup_text();
    entry.lookup = lookup;
    entry.read = it->second;
  } else {
    entry.lookup = searchable(entry, texts);
  }
}

std::string Entry::search_text() const {
  std::string out = lookup;
  if (read.data()) {
    out += '\n';
    history_filter::fold_into(out, read);
  }
  return out;
}

History::History(const History& other)
    : entries(other.entries),
      thumbs(other.thumbs),
      uploading(other.uploading),
      deleting(other.deleting),
      texts(other.texts),
      generation(other.generation) {
  for (Entry& e : entries)
    if (e.read.data()) e.read = texts.at(e.id);
}

History& History::operator=(const History& other) {
  if (this != &other) *this = History(other);
  return *this;
}

std::string when(uint64_t id, const base::LocalTime& now) {
  using namespace std::chrono;
  const uint64_t secs = id / 1000;
  if (secs > static_cast<uint64_t>(INT64_MAX)) return "";
  base::LocalTime at;
  const std::time_t t = static_cast<std::time_t>(secs);
  if (!localtime_r(&t, &at.tm)) return "";
  const auto date_of = [](const std::tm& tm) {
    return year_month_day{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)), day(unsigned(tm.tm_mday))};
  };
  const year_month_day today = date_of(now.tm);
  const year_month_day then = date_of(at.tm);
  if (then == today) return base::format_time(at, "Today %H:%M");
  if (today.ok() && then == year_month_day{sys_days(today) - days(1)}) return base::format_time(at, "Yesterday %H:%M");
  if (then.year() == today.year()) return base::format_time(at, "%b %-d, %H:%M");
  return base::format_time(at, "%b %-d %Y, %H:%M");
}

// ---------------------------------------------------------------- the store

namespace {

std::atomic<base::Sender<Event>*> EVENTS{nullptr};

// When this run's store was started: every capture saved by this run is
// younger, so nothing older is one of its deliveries.
std::atomic<uint64_t> run_started_ms{0};

// Files recorded in this run, by device and inode: the first-start folder
// scan leaves them to the Recorded events so that none is listed twice.
// Never destroyed: delivery threads may record while the process exits.
std::mutex& recorded_mutex = *new std::mutex;
std::vector<std::pair<dev_t, ino_t>>& recorded_files = *new std::vector<std::pair<dev_t, ino_t>>;

void note_recorded(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(recorded_mutex);
  recorded_files.emplace_back(st.st_dev, st.st_ino);
}

bool recorded_in_this_run(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(recorded_mutex);
  return std::find(recorded_files.begin(), recorded_files.end(), std::pair{st.st_dev, st.st_ino}) !=
         recorded_files.end();
}

Entry* find_mut(History& h, uint64_t id) { return const_cast<Entry*>(h.find(id)); }

struct Applier {
  History& h;

  void operator()(Event::Loaded& e) {
    if (h.thumbs.empty()) h.thumbs = std::move(e.thumbs);
    else h.thumbs.insert(e.thumbs.begin(), e.thumbs.end());
    const bool had = !h.entries.empty();
    if (!had) h.entries = std::move(e.entries);
    else h.entries.insert(h.entries.end(), std::make_move_iterator(e.entries.begin()),
                          std::make_move_iterator(e.entries.end()));
    if (h.entries.size() >= 2) {
      const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
      if (!std::is_sorted(h.entries.begin(), h.entries.end(), by_id))
        std::stable_sort(h.entries.begin(), h.entries.end(), by_id);
      // Of equal ids the entry that was in the store before the load stays.
      h.entries.erase(std::unique(h.entries.begin(), h.entries.end(),
                                  [](const Entry& a, const Entry& b) { return a.id == b.id; }),
                      h.entries.end());
    }
    if (!h.texts.empty()) {
      for (Entry& entry : h.entries)
        if (h.texts.contains(entry.id)) attach_text(entry, h.texts);
    }
    std::vector<std::pair<uint64_t, base::FilePath>> want;
    want.reserve(h.entries.size());
    for (const Entry& entry : h.entries) want.emplace_back(entry.id, entry.path);
    want_texts(std::move(want));
    ++h.generation;
    e.thumbs = {};
    base::give_back_free_pages();  // what the loading freed, in this heap and the loader's
  }
  void operator()(Event::Recorded& e) {
    const uint64_t id = e.entry.id;
    if (e.thumbnail) h.thumbs.insert(id);
    if (e.uploading) h.uploading.insert(id);
    want_texts({{id, e.entry.path}});
    const uint32_t width = e.entry.width, height = e.entry.height;
    auto it = std::lower_bound(h.entries.begin(), h.entries.end(), id,
                               [](const Entry& x, uint64_t v) { return x.id < v; });
    // The loader may have brought this capture's line already: keep one entry.
    if (it != h.entries.end() && it->id == id) *it = std::move(e.entry);
    else h.entries.insert(it, std::move(e.entry));
    if (e.preview) notify::show_preview(std::move(*e.preview), id, width, height);
    ++h.generation;
  }
  void operator()(Event::Linked& e) {
    h.uploading.erase(e.id);
    if (Entry* entry = find_mut(h, e.id)) {
      entry->url = std::move(e.url);
      entry->delete_ = std::move(e.delete_);
      attach_text(*entry, h.texts);
      ++h.generation;
    }
  }
  void operator()(Event::Gone& e) {
    h.deleting.erase(e.id);
    if (Entry* entry = find_mut(h, e.id)) {
      entry->url.reset();
      entry->delete_.reset();
      attach_text(*entry, h.texts);
      ++h.generation;
    }
  }
  void operator()(Event::Texts& e) {
    h.texts.reserve(h.texts.size() + e.texts.size());
    for (auto& [id, text] : e.texts) {
      h.texts[id] = std::move(text);
      if (Entry* entry = find_mut(h, id)) attach_text(*entry, h.texts);
    }
    ++h.generation;
    // A batch (the texts read before) leaves its list and what it was read from freed.
    if (e.texts.size() > 1) {
      e.texts = {};
      base::give_back_free_pages();
    }
  }
  void operator()(Event::TextsCleared&) {
    for (Entry& entry : h.entries) {
      entry.lookup = entry.lookup_text();
      entry.read = {};
    }
    h.texts.clear();
    ++h.generation;
  }
  void operator()(Event::TakeDownEnded& e) {
    h.deleting.erase(e.id);
    ++h.generation;
  }
  void operator()(Event::UploadEnded& e) { h.uploading.erase(e.id); }
  void operator()(Event::Thumbnail& e) { h.thumbs.insert(e.id); }
};

}  // namespace

base::Global<History>& global() {
  static base::Global<History> g;
  return g;
}

void apply(History& store, Event event) { std::visit(Applier{store}, event.kind); }

void send(Event event) {
  if (base::Sender<Event>* s = EVENTS.load(std::memory_order_acquire)) (void)s->send(std::move(event));
}

void start(std::filesystem::path screenshots) {
  // A second call would wipe the store with no loader to fill it again.
  if (EVENTS.load()) return;
  run_started_ms = unix_ms_now();
  global().set(History{});
  // The sender lives for the whole process, so the channel never closes.
  auto* sender = new base::Sender<Event>(base::channel<Event>(QCoreApplication::instance(), [](Event e) {
    global().update([&](History& h) { apply(h, std::move(e)); });
  }));
  base::Sender<Event>* expected = nullptr;
  if (!EVENTS.compare_exchange_strong(expected, sender)) {
    delete sender;
    return;
  }
  auto started = base::spawn_detached("history", [folder = std::move(screenshots)] { load(folder); });
  if (!started) paths::log(fmt::format("could not load the history: {}", started.error()));
}

uint64_t record(const std::filesystem::path& path, const QImage& picture, std::string app, std::string title,
                bool uploading, bool preview) {
  const uint64_t id = next_id();
  note_recorded(path);
  Entry entry;
  entry.id = id;
  entry.path = path;
  entry.app = std::move(app);
  entry.title = std::move(title);
  entry.width = static_cast<uint32_t>(std::max(0, picture.width()));
  entry.height = static_cast<uint32_t>(std::max(0, picture.height()));
  OffsetMemo memo;
  entry.fill_lookup(memo);

  // The line before the slow work: once the file has its name, a process
  // that dies has left as little as possible between the two.
  append(entry);
  const QImage thumb = reduce(picture, thumbnail_size(entry.width, entry.height));
  bool thumbnail = true;
  if (auto wrote = write_thumbnail(id, thumb); !wrote) {
    paths::log(fmt::format("could not save a thumbnail: {:#}", wrote.error()));
    thumbnail = false;
  }
  std::optional<QImage> shown;
  // The UI paints BGRA: the same pixels with red and blue swapped.
  if (preview && !uploading) shown = thumb.convertToFormat(QImage::Format_ARGB32);
  send(Event::Recorded{std::move(entry), std::move(shown), thumbnail, uploading});
  return id;
}

void text_read(std::vector<std::pair<uint64_t, std::string>> texts) {
  if (texts.empty()) return;
  send(Event::Texts{std::move(texts)});
}

// ---------------------------------------------------------------- loading

void collect_pngs(const std::filesystem::path& folder, bool enter,
                  std::vector<std::pair<uint64_t, std::filesystem::path>>& out) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  const int dfd = dirfd(d);
  while (dirent* ent = readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    // The entry's own metadata: a link is not followed.
    if (fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (enter) collect_pngs(folder / std::string(name), false, out);
      continue;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || !base::eq_ignore_ascii_case(name.substr(dot + 1), "png")) continue;
    // A time that no capture id may carry (file systems take times far in
    // the future) counts as none.
    const bool dated = st.st_mtim.tv_sec >= 0 && static_cast<uint64_t>(st.st_mtim.tv_sec) < COUNTER_LIMIT / 1000;
    const uint64_t ms = dated ? static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                    static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000
                              : 0;
    out.emplace_back(ms, folder / std::string(name));
  }
  closedir(d);
}

std::vector<Entry> scan_folder(std::vector<std::pair<uint64_t, std::filesystem::path>> files) {
  std::vector<Entry> out;
  uint64_t previous = 0;
  for (auto& [time, path] : files) {
    auto file = image_lru::open_picture(path);
    if (!file) continue;
    QImageReader reader(file->get(), "png");
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 0 || size.height() < 0) continue;
    const uint64_t id = std::max(time, previous + 1);
    previous = id;
    Entry e;
    e.id = id;
    e.path = std::move(path);
    e.width = static_cast<uint32_t>(size.width());
    e.height = static_cast<uint32_t>(size.height());
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The lines of one capture id, in file order, make its entry: a capture line
// replaces what came before it, a link or gone line changes the capture line
// before it and is dropped without one.
std::vector<Entry> merge_lines(std::string_view text) {
  // Held in file order in one block, then merged by id: per-id nodes would
  // leave the heap full of holes between the strings that are kept.
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int32_t unreadable = 0, too_large = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > pos && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(pos, end - pos);
    pos = next;
    if (base::trim(line).empty()) continue;
    auto parsed = parse_line(line);
    if (!parsed) {
      ++unreadable;
      continue;
    }
    // Ids only grow: a line this large would raise the counter to where the
    // captures after it could no longer be loaded.
    if (std::visit([](const auto& l) { return l.id > LOADED_ID_LIMIT; }, *parsed)) {
      ++too_large;
      continue;
    }
    lines.push_back(std::move(*parsed));
  }
  if (unreadable > 0) paths::log(fmt::format("skipped {} unreadable history lines", unreadable));
  if (too_large > 0) paths::log(fmt::format("skipped {} history lines whose id is above {}", too_large, LOADED_ID_LIMIT));
  const auto id_of = [&](uint32_t i) { return std::visit([](const auto& l) { return l.id; }, lines[i]); };
  std::vector<uint32_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t x = id_of(a), y = id_of(b);
    return x != y ? x < y : a < b;
  });
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                [](const Line& l) { return std::holds_alternative<Entry>(l); })));
  for (size_t k = 0; k < order.size();) {
    const uint64_t id = id_of(order[k]);
    Entry* entry = nullptr;
    for (; k < order.size() && id_of(order[k]) == id; ++k) {
      Line& line = lines[order[k]];
      if (auto* e = std::get_if<Entry>(&line)) {
        entry = e;
      } else if (auto* l = std::get_if<LinkLine>(&line)) {
        if (entry) {
          entry->url = std::move(l->url);
          entry->delete_ = std::move(l->delete_);
        }
      } else if (auto* g = std::get_if<GoneLine>(&line)) {
        if (entry && g->gone) {
          entry->url.reset();
          entry->delete_.reset();
        }
      }
    }
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

// The first-start scan: the PNG files of the folder and its direct subfolders
// become the history and are written to the file.
std::vector<Entry> scan_into_file(const std::filesystem::path& screenshots) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> files;
  collect_pngs(screenshots, true, files);
  // A history line holds its path as UTF-8 text: a file whose name is not
  // UTF-8 could be listed now but never written, so it is left out.
  std::erase_if(files, [](const auto& file) {
    if (base::is_utf8(file.second.native())) return false;
    paths::log(fmt::format("left {} out of the history: its name is not UTF-8 text", base::outside_path(file.second)));
    return true;
  });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> entries = scan_folder(std::move(files));
  std::lock_guard lock(WRITES);
  // A capture recorded while the scan ran has its own line and event.
  std::erase_if(entries, [](const Entry& e) { return recorded_in_this_run(e.path); });
  std::string text;
  for (const Entry& e : entries)
    if (auto line = capture_line(e)) text += *line;
  if (!text.empty()) append_locked(text);
  return entries;
}

// How long before the newest record a saved capture without a line is still
// taken for one: deliveries running side by side name their files in any order.
constexpr uint64_t UNRECORDED_SPAN_MS = 60'000;

// Captures saved by an earlier run that ended (killed, or its display gone)
// between naming the file and writing its line: the PNG files of the
// folder that no line names, saved shortly before the newest record or after
// it, and before this run began. They are added to the file and to `entries`.
void add_unrecorded(const std::filesystem::path& screenshots, std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const uint64_t newest = entries.back().id;
  const uint64_t from = newest > UNRECORDED_SPAN_MS ? newest - UNRECORDED_SPAN_MS : 0;
  const uint64_t until = run_started_ms.load() ? run_started_ms.load() : unix_ms_now();
  std::vector<std::pair<uint64_t, std::filesystem::path>> files;
  collect_pngs(screenshots, true, files);
  std::erase_if(files, [&](const auto& f) { return f.first < from || f.first >= until; });
  if (files.empty()) return;
  std::unordered_set<std::string> named;
  for (const Entry& e : entries) named.insert(e.path.lexically_normal().native());
  std::erase_if(files, [&](const auto& f) {
    return named.contains(f.second.lexically_normal().native()) || !base::is_utf8(f.second.native());
  });
  if (files.empty()) return;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> found = scan_folder(std::move(files));
  raise_last_id(newest);
  for (Entry& e : found) e.id = next_id_at(e.id);
  if (found.empty()) return;
  std::lock_guard lock(WRITES);
  std::string text;
  for (const Entry& e : found)
    if (auto line = capture_line(e)) text += *line;
  append_locked(text);
  paths::log(fmt::format("added {} captures that were saved without their history line", found.size()));
  entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
}

}  // namespace

Loading read_history(const std::filesystem::path& screenshots) {
  Loading out;
  auto bytes = base::read_file(history_path());
  if (bytes) {
    // Ends a torn last line; an append made meanwhile has already done so.
    if (!bytes->empty() && bytes->back() != '\n') append_text("");
    out.entries = merge_lines(*bytes);
    add_unrecorded(screenshots, out.entries);
  } else if (bytes.error().os_code == ENOENT) {
    out.entries = scan_into_file(screenshots);
  } else {
    paths::log(fmt::format("could not read the history: {}", bytes.error()));
  }
  if (!out.entries.empty()) raise_last_id(out.entries.back().id);
  out.thumbs = existing_thumbnails();
  for (auto it = out.entries.rbegin(); it != out.entries.rend(); ++it)
    if (!out.thumbs.contains(it->id)) out.missing.push_back(*it);
  OffsetMemo memo;
  for (Entry& e : out.entries) e.fill_lookup(memo);
  paths::log(fmt::format("history has {} captures, {} need thumbnails", out.entries.size(), out.missing.size()));
  return out;
}

void load(const std::filesystem::path& screenshots) {
  Loading loading = read_history(screenshots);
  send(Event::Loaded{std::move(loading.entries), std::move(loading.thumbs)});
  int32_t failed = 0;
  for (const Entry& e : loading.missing) {
    // A big picture is decoded straight at its thumbnail's size.
    auto picture = image_lru::decode_rgba(e.path, [](QSize full) {
      const Size s = thumbnail_size(static_cast<uint32_t>(full.width()), static_cast<uint32_t>(full.height()));
      return QSize(static_cast<int>(s.width), static_cast<int>(s.height));
    });
    if (!picture) {
      ++failed;
      continue;
    }
    const QImage& rgba = *picture;
    const Size size = thumbnail_size(static_cast<uint32_t>(rgba.width()), static_cast<uint32_t>(rgba.height()));
    if (!write_thumbnail(e.id, reduce(rgba, size))) {
      ++failed;
      continue;
    }
    send(Event::Thumbnail{e.id});
  }
  if (failed > 0) paths::log(fmt::format("{} captures have no thumbnail, their files could not be read", failed));
}

void link_gone(uint64_t id) {
  append_text(line_text(GoneLine{id, true}) + "\n");
  send(Event::Gone{id});
}

void record_link(uint64_t id, const std::string& link, const std::optional<std::string>& code) {
  append_text(line_text(LinkLine{id, link, code}) + "\n");
  send(Event::Linked{link, code, id});
}

void upload_ended(uint64_t id) { send(Event::UploadEnded{id}); }

void take_down_ended(uint64_t id) { send(Event::TakeDownEnded{id}); }

}  // namespace history
