/*
 * Turns captures, and the link and gone lines that follow them, into one-line JSON texts, reads
 * such lines back, and merges a whole history text into one entry per capture id. merge_lines
 * passes each line to parse_line, which collects the JSON members once and tries the three shapes
 * on them in turn; the results are then applied per id in file order. Writer and reader share the
 * same key names, so a change to one needs the other. Entries leave the merge without `lookup` and
 * `minute`: fill_lookup has to run before search_text or a time-of-day test can use them.
 */
#include "library/history_line.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <numeric>

#include "services/log.h"
#include "base/json.h"
#include "base/text.h"
#include "library/search_text.h"

namespace history {

// ---------------------------------------------------------------- writing

namespace {

void put_string(std::string& out, std::string_view s) { base::append_json_string(out, s); }

// The key goes between the quotes unescaped, so it must be a literal without quotes, backslashes
// or control characters.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Each member brings its own leading comma, so the object must already hold one: the height in a
// capture, the id in a link line. An absent value writes no key, which optional_text reads back as
// absent.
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
  // Both tests mirror the reading side: parse_line takes nothing but UTF-8 and capture_of refuses
  // a path with a NUL. The caller learns of such a path now, not by missing the capture at the
  // next load.
  if (!base::is_utf8(path)) return base::fail("path contains invalid UTF-8 characters");
  if (path.find('\0') != std::string::npos) return base::fail("path contains a NUL character");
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

// ---------------------------------------------------------------- reading

namespace {

using Value = base::JsonValue;

// The top-level members of one JSON object: the first of a repeated name,
// and the names given more than once.
struct Members {
  std::vector<std::pair<std::string, Value>> items;
  std::vector<std::string> repeated;  // names given more than once

  // The pointer leads into `items`, so it holds only while they stay unchanged; null means the
  // name was not given.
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

// Nothing for a missing member, another JSON type or a number above `max`. capture_of passes
// UINT32_MAX for the sizes, so its narrowing casts lose nothing.
std::optional<uint64_t> unsigned_of(const Value* v, uint64_t max = UINT64_MAX) {
  if (!v || v->type != Value::Type::Unsigned || v->number > max) return std::nullopt;
  return v->number;
}

// An optional text member: absent when missing or null.
bool optional_text(const Value* v, std::optional<std::string>& out) {
  // `out` is left as it was, which is empty for the callers here. A value of another type returns
  // false and makes the caller reject the shape.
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
  // A path is text without NUL: the system would read "a.txt\u0000.png" as
  // a.txt, another file than the line names.
  if (path->text.find('\0') != std::string::npos) return std::nullopt;
  Entry e;
  e.id = *id;
  e.path = path->text;
  e.width = static_cast<uint32_t>(*width);
  e.height = static_cast<uint32_t>(*height);
  // Either name may be missing and then stays empty, but a null rejects the capture, unlike the
  // url and delete members below.
  for (auto [key, field] : {std::pair{"app", &e.app}, std::pair{"title", &e.title}}) {
    const Value* v = m.get(key);
    if (!v) continue;
    if (v->type != Value::Type::String) return std::nullopt;
    *field = v->text;
  }
  if (!optional_text(m.get("url"), e.url) || !optional_text(m.get("delete"), e.delete_)) return std::nullopt;
  return e;
}

// The url must be present as text, while a capture may leave it out or hold null. Names outside
// this shape are ignored, even when repeated.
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

// The shape that asks for the most keys goes first: a capture with a url also has the id and url
// of a link line, and would be taken for one if link_of ran before capture_of.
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

// ---------------------------------------------------------------- merging

std::vector<Entry> merge_lines(std::string_view text) {
  // Held in file order in one block, then merged by id: per-id nodes would
  // leave the heap full of holes between the strings that are kept.
  std::vector<Line> lines;
  // One more than the newlines, for a last line that has none.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int32_t unreadable = 0, too_large = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // With "a\r\nb" the first round finds end 2 and next 3, and dropping the '\r' moves end to 1,
    // giving "a"; the second finds no newline and takes "b" up to the end. Testing end > pos keeps
    // an empty line from looking at the byte before it.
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
  if (too_large > 0)
    paths::log(fmt::format("skipped {} history lines whose id is above {}", too_large, LOADED_ID_LIMIT));
  const auto id_of = [&](uint32_t i) { return std::visit([](const auto& l) { return l.id; }, lines[i]); };
  std::vector<uint32_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0u);
  // std::sort may swap equal elements, so the index breaks ties and keeps the lines of one id in
  // file order. Ids 7, 5, 7 give the order 1, 0, 2.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t x = id_of(a), y = id_of(b);
    return x != y ? x < y : a < b;
  });
  std::vector<Entry> out;
  // An upper bound: an id with two capture lines counts twice here but gives one entry.
  out.reserve(static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [](const Line& l) { return std::holds_alternative<Entry>(l); })));
  for (size_t k = 0; k < order.size();) {
    const uint64_t id = id_of(order[k]);
    // Points into `lines`, which no longer grows, so it stays valid while the lines of this id are
    // applied.
    Entry* entry = nullptr;
    for (; k < order.size() && id_of(order[k]) == id; ++k) {
      Line& line = lines[order[k]];
      if (auto* e = std::get_if<Entry>(&line)) {
        // The later capture line takes over whole; a link given to the earlier one is lost unless
        // this line carries its own.
        entry = e;
      } else if (auto* l = std::get_if<LinkLine>(&line)) {
        if (entry) {
          // Both fields are replaced, so a link line without a delete member also clears the one
          // set before.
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

// ---------------------------------------------------------------- entries

std::string Entry::name() const {
  if (!app.empty()) return app;
  return base::lossy_utf8(path.stem().native());
}

std::string Entry::lookup_text() const {
  // A missing link still leaves an empty fourth line, so text that search_text appends starts a
  // line of its own.
  return history_filter::lower(fmt::format("{}\n{}\n{}\n{}", app, title, base::lossy_utf8(path.filename().native()),
                                           url ? *url : std::string()));
}

// One memo should serve a run of entries in id order, as it remembers a single quarter-hour. The
// offset found for the first id also serves the others in that quarter, which relies on zone
// changes falling on quarter-hour boundaries.
void Entry::fill_lookup(OffsetMemo& memo) {
  lookup = lookup_text();
  const uint64_t quarter = id / 900'000;
  if (!memo.set || memo.quarter != quarter) {
    // Stays 0 when localtime_r fails, and the minute is then in UTC.
    int64_t offset = 0;
    const uint64_t secs = id / 1000;
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(secs);
    if (secs <= static_cast<uint64_t>(INT64_MAX) && localtime_r(&t, &tm)) offset = int64_t(tm.tm_gmtoff) * 1000;
    memo = {true, quarter, offset};
  }
  constexpr int64_t DAY = 86'400'000;
  // The sum can fall outside one day on either side. For 01:00 UTC at five hours behind, 3,600,000
  // - 18,000,000 is -14,400,000; adding a day gives 72,000,000, which is minute 1200, or 20:00.
  // The result stays within 0..1439.
  int64_t r = (static_cast<int64_t>(id % DAY) + memo.offset % DAY) % DAY;
  if (r < 0) r += DAY;
  minute = static_cast<uint16_t>(r / 60'000);
}

std::string Entry::search_text() const {
  std::string out = lookup;
  if (read.data()) {
    out += '\n';
    history_filter::fold_into(out, read);
  }
  return out;
}

}  // namespace history
