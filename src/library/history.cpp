#include "library/history.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/paths.h"
#include "services/log.h"
#include "base/channel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/history_note.h"
#include "library/search_text.h"
#include "library/image_lru.h"
#include "library/notify.h"

namespace history {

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

// ---------------------------------------------------------------- the file

namespace {

// Writes under WRITES, which the caller holds.
base::Status append_locked(std::string_view text) {
  const std::filesystem::path dir = paths::data_dir();
  // Only ever a regular file: a FIFO put in its place would hold every
  // writer, a link to a device would swallow the lines.
  base::Status wrote = base::create_dirs(dir, 0700);
  if (wrote) wrote = base::append_regular(history_path(), text);
  if (!wrote) paths::log(fmt::format("could not update the history: {}", wrote.error()));
  return wrote;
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

void append_text(std::string_view text) {
  std::lock_guard lock(WRITES);
  (void)append_locked(text);
}

namespace {
base::Status append_entry(const Entry& entry) {
  auto line = capture_line(entry);
  if (!line) return base::fail("its path is not UTF-8 text");
  std::lock_guard lock(WRITES);
  return append_locked(*line);
}
}  // namespace

void append(const Entry& entry) { (void)append_entry(entry); }

// ---------------------------------------------------------------- entries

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
    else
      h.entries.insert(h.entries.end(), std::make_move_iterator(e.entries.begin()),
                       std::make_move_iterator(e.entries.end()));
    if (h.entries.size() >= 2) {
      const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
      if (!std::is_sorted(h.entries.begin(), h.entries.end(), by_id))
        std::stable_sort(h.entries.begin(), h.entries.end(), by_id);
      // Of equal ids the entry that was in the store before the load stays.
      h.entries.erase(
          std::unique(h.entries.begin(), h.entries.end(), [](const Entry& a, const Entry& b) { return a.id == b.id; }),
          h.entries.end());
    }
    if (!h.texts.empty()) {
      for (Entry& entry : h.entries)
        if (h.texts.contains(entry.id)) attach_text(entry, h.texts);
    }
    ++h.generation;
    e.thumbs = {};
    base::give_back_free_pages();  // what the loading freed, in this heap and the loader's
  }
  void operator()(Event::Recorded& e) {
    const uint64_t id = e.entry.id;
    if (e.thumbnail) h.thumbs.insert(id);
    if (e.uploading) h.uploading.insert(id);
    const uint32_t width = e.entry.width, height = e.entry.height;
    auto it =
        std::lower_bound(h.entries.begin(), h.entries.end(), id, [](const Entry& x, uint64_t v) { return x.id < v; });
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
  global().set(History{});
  // The sender lives for the whole process, so the channel never closes.
  auto* sender = new base::Sender<Event>(base::channel<Event>(
      QCoreApplication::instance(), [](Event e) { global().update([&](History& h) { apply(h, std::move(e)); }); }));
  base::Sender<Event>* expected = nullptr;
  if (!EVENTS.compare_exchange_strong(expected, sender)) {
    delete sender;
    return;
  }
  auto started = base::spawn_detached("history", [folder = std::move(screenshots)] { load(folder); });
  if (!started) paths::log(fmt::format("could not load the history: {}", started.error()));
}

Recording record(const std::filesystem::path& path, const QImage& picture, std::string app, std::string title,
                 bool uploading, bool preview, const std::filesystem::path& note) {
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
  Recording done{id, append_entry(entry)};
  // Without its line the capture is the note's until the next load adds it.
  if (done.line) clear_note(note);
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
  return done;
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
    const uint64_t ms =
        dated ? static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000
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

// The first-start scan: the PNG files of the folder and its direct subfolders
// become the history and are written to the file.
std::vector<Entry> scan_into_file(const std::filesystem::path& screenshots, bool& written) {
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
  written = text.empty() || append_locked(text);
  return entries;
}

// Captures of earlier runs that ended (killed, their display gone, or the
// data folder full) between naming the file and writing its line: the PNG
// files of the folder and its direct subfolders that a note names and no line
// does. They are added to the file and to `entries`; a note goes once its
// file has a line, or when no file of the folder is the one it names.
void add_unrecorded(const std::filesystem::path& screenshots, std::vector<Entry>& entries) {
  auto notes = left_notes();
  if (notes.empty()) return;
  std::sort(notes.begin(), notes.end());
  std::vector<std::pair<uint64_t, std::filesystem::path>> files;
  collect_pngs(screenshots, true, files);
  std::unordered_set<std::string> named;
  for (const Entry& e : entries) named.insert(e.path.lexically_normal().native());
  std::vector<std::filesystem::path> done;     // notes to clear now
  std::vector<std::filesystem::path> pending;  // notes of the files added below
  std::vector<bool> found_file(notes.size(), false);
  std::erase_if(files, [&](const auto& f) {
    struct stat st;
    if (::lstat(f.second.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const NoteKey key{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
    auto it = std::lower_bound(notes.begin(), notes.end(), key, [](const auto& n, NoteKey k) { return n.first < k; });
    if (it == notes.end() || it->first != key) return true;
    found_file[static_cast<size_t>(it - notes.begin())] = true;
    if (named.contains(f.second.lexically_normal().native()) || !base::is_utf8(f.second.native())) {
      done.push_back(it->second);
      return true;
    }
    pending.push_back(it->second);
    return false;
  });
  for (size_t i = 0; i < notes.size(); ++i)
    if (!found_file[i]) done.push_back(notes[i].second);
  for (const auto& note : done) clear_note(note);
  if (files.empty()) return;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> found = scan_folder(std::move(files));
  if (!entries.empty()) raise_last_id(entries.back().id);
  for (Entry& e : found) e.id = next_id_at(e.id);
  if (found.empty()) {  // none of them is a picture that can be read
    for (const auto& note : pending) clear_note(note);
    return;
  }
  std::string text;
  for (const Entry& e : found)
    if (auto line = capture_line(e)) text += *line;
  bool written = false;
  {
    std::lock_guard lock(WRITES);
    written = static_cast<bool>(append_locked(text));
  }
  // Lines that could not be written leave their notes for the next load.
  if (written) {
    paths::log(fmt::format("added {} captures that were saved without their history line", found.size()));
    for (const auto& note : pending) clear_note(note);
  }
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
    bool written = false;
    out.entries = scan_into_file(screenshots, written);
    // The scan has taken in every file a note names, once its lines are down.
    if (written) add_unrecorded(screenshots, out.entries);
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

namespace testing {
void forget_recorded_files() {
  std::lock_guard lock(recorded_mutex);
  recorded_files.clear();
}
}  // namespace testing

}  // namespace history
