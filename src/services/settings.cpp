#include "services/settings.h"
#include "base/json.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

#include "services/paths.h"
#include "services/log.h"
#include "services/platform.h"
#include "services/palette.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace settings {

const char* glass_key(Glass g) {
  switch (g) {
    case Glass::Subtle: return "subtle";
    case Glass::Strong: return "strong";
    case Glass::Off: return "off";
  }
  return "off";
}

const char* glass_debug(Glass g) {
  switch (g) {
    case Glass::Subtle: return "Subtle";
    case Glass::Strong: return "Strong";
    case Glass::Off: return "Off";
  }
  return "Off";
}

const char* host_key(HostKind h) {
  switch (h) {
    case HostKind::Imgur: return "imgur";
    case HostKind::Catbox: return "catbox";
    case HostKind::Custom: return "custom";
  }
  return "imgur";
}

base::Global<Settings>& global() {
  static base::Global<Settings> g;
  return g;
}

std::filesystem::path Settings::screenshots_folder() const {
  const std::string_view folder = base::trim(save_folder);
  return folder.empty() ? paths::screenshots_dir() : std::filesystem::path(folder);
}

std::filesystem::path Settings::folder_for(const base::LocalTime& time) const {
  std::filesystem::path base = screenshots_folder();
  if (monthly_folders) base /= base::format_time(time, "%Y-%m");
  return base;
}

namespace {

constexpr std::string_view DEFAULT_HOTKEY = "ctrl+alt+KeyW";
constexpr std::string_view DEFAULT_THEME = "voruzu";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr int READ_ATTEMPTS = 10;
constexpr auto READ_PAUSE = std::chrono::milliseconds(100);

// True when something stands at `path` (the status query succeeds).
bool found(const std::filesystem::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::filesystem::path sibling(const std::filesystem::path& path, const char* extension) {
  std::filesystem::path out = path;
  out.replace_extension(extension);
  return out;
}

// ---- reading ----------------------------------------------------------------

// The fields of the record, by key, each with the JSON type it takes.
enum class Kind { Text, Bool, Host, Glass };

struct Field {
  std::string_view key;
  Kind kind;
  std::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
};

constexpr Field text_field(std::string_view key, std::string Settings::*m) { return {key, Kind::Text, m, nullptr}; }
constexpr Field bool_field(std::string_view key, bool Settings::*m) { return {key, Kind::Bool, nullptr, m}; }

const Field FIELDS[] = {
    text_field("hotkey", &Settings::hotkey),
    text_field("save_folder", &Settings::save_folder),
    bool_field("monthly_folders", &Settings::monthly_folders),
    text_field("file_name", &Settings::file_name),
    {"host", Kind::Host},
    text_field("imgur_client_id", &Settings::imgur_client_id),
    text_field("catbox_userhash", &Settings::catbox_userhash),
    text_field("custom_url", &Settings::custom_url),
    text_field("custom_field", &Settings::custom_field),
    text_field("custom_header", &Settings::custom_header),
    text_field("custom_link_path", &Settings::custom_link_path),
    bool_field("run_as_admin", &Settings::unused_elevated),
    text_field("theme", &Settings::theme),
    bool_field("animations", &Settings::animations),
    {"glass", Kind::Glass},
    bool_field("read_text", &Settings::read_text),
};

const Field* field_named(std::string_view key) {
  for (const Field& f : FIELDS)
    if (f.key == key) return &f;
  return nullptr;
}

// What one settings object holds. The members are read in a single pass over
// the JSON text, so that a repeated key is seen (a parsed object would keep
// only one of the two). Keys the record does not know are skipped with
// whatever they hold. It also notes what the older "frosted_glass" choice
// says, for the repair after reading.
struct Reader {
  Settings settings;
  bool glass_given = false;
  // "frosted_glass" as a boolean or null; other values make its reading fail.
  std::optional<bool> frosted_glass;
  bool frosted_glass_readable = true;

  // One top-level member; false when the object is no settings record.
  bool member(const base::JsonMember& m) {
    using Json = base::JsonValue::Type;
    // The same key twice: unreadable when it is one of the record's own; an
    // unknown one is skipped like any other, and a repeated older glass
    // choice only leaves that choice unread.
    if (m.repeated) {
      if (field_named(m.name)) return false;
      if (m.name == "frosted_glass") frosted_glass_readable = false;
    }
    const Json type = m.value.type;
    const std::string& text = m.value.text;
    const bool flag = m.value.flag;
    if (m.name == "frosted_glass") {
      if (type == Json::Bool) frosted_glass = flag;
      else if (type != Json::Null) frosted_glass_readable = false;
      return true;
    }
    const Field* f = field_named(m.name);
    if (!f) return true;
    switch (f->kind) {
      case Kind::Text:
        if (type != Json::String) return false;
        settings.*(f->text) = text;
        return true;
      case Kind::Bool:
        if (type != Json::Bool) return false;
        settings.*(f->flag) = flag;
        return true;
      case Kind::Host:
        if (type != Json::String) return false;
        if (text == "imgur") settings.host = HostKind::Imgur;
        else if (text == "catbox") settings.host = HostKind::Catbox;
        else if (text == "custom") settings.host = HostKind::Custom;
        else return false;
        return true;
      case Kind::Glass:
        if (type != Json::String) return false;
        glass_given = true;
        settings.glass = text == "subtle" ? Glass::Subtle : text == "strong" ? Glass::Strong : Glass::Off;
        return true;
    }
    return false;
  }
};

// ---- writing ----------------------------------------------------------------

// A JSON string with the standard escapes; other characters stay as UTF-8.
// Bytes that are not UTF-8 are written as U+FFFD, so the file always reads back.
void put_string(std::string& out, std::string_view raw) {
  base::append_json_string(out, base::is_utf8(raw) ? std::string(raw) : base::lossy_utf8(raw));
}

}  // namespace

std::filesystem::path settings_path() { return paths::data_dir() / "settings.json"; }

bool is_first_run() { return !found(settings_path()); }

std::string serialise(const Settings& s) {
  std::string out = "{\n";
  bool first = true;
  for (const Field& f : FIELDS) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    put_string(out, f.key);
    out += ": ";
    switch (f.kind) {
      case Kind::Text: put_string(out, s.*(f.text)); break;
      case Kind::Bool: out += s.*(f.flag) ? "true" : "false"; break;
      case Kind::Host: put_string(out, host_key(s.host)); break;
      case Kind::Glass: put_string(out, glass_key(s.glass)); break;
    }
  }
  out += "\n}";
  return out;
}

namespace {

// The fields the Settings page bounds, at six bytes a character (a control
// character's escape), with the header's name, ": " and value, leave room
// for the rest of the record: its keys, the hotkey, the theme and the flags.
constexpr size_t PAGE_TEXTS = 7 * TEXT_LIMIT + (TEXT_LIMIT + 2 + TOKEN_LIMIT);
static_assert(6 * PAGE_TEXTS < base::SETTINGS_FILE_LIMIT / 2);

}  // namespace

base::Result<std::string> file_text(const Settings& s) {
  std::string text = serialise(s);
  // The loader refuses a larger file: writing one would lose every setting at
  // the next start, and every change after it.
  if (text.size() > base::SETTINGS_FILE_LIMIT)
    return base::fail(fmt::format("the settings would take {} bytes, more than the {} a settings file may hold",
                                  text.size(), base::SETTINGS_FILE_LIMIT));
  return text;
}

base::Result<Settings> parse(std::string_view text) {
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  Reader reader;
  const base::JsonRead read = base::read_json_members(text, [&](base::JsonMember& m) { return reader.member(m); });
  if (read.end != base::JsonEnd::Read) return base::fail("not a settings object");
  Settings s = std::move(reader.settings);

  // What was read is then mended: an older file's true "frosted_glass"
  // stands for subtle glass when no "glass" key is given;
  if (reader.frosted_glass_readable && !reader.glass_given && reader.frosted_glass == true) s.glass = Glass::Subtle;
  // a blank hotkey becomes the default (a non-blank one stays exactly as stored);
  if (base::trim(s.hotkey).empty()) s.hotkey = DEFAULT_HOTKEY;
  // a theme that is no palette key becomes the default theme;
  if (!theme::knows(s.theme)) s.theme = DEFAULT_THEME;
  // and the custom header is kept as "Name: value", or empty when both are blank.
  auto [name, value] = split_header(s.custom_header);
  s.custom_header = name.empty() && value.empty() ? std::string() : fmt::format("{}: {}", name, value);
  return s;
}

Rejected rejected(const std::filesystem::path& path) {
  const std::filesystem::path bad = sibling(path, "json.bad");
  Rejected r;
  r.message = "Quarlox could not read its settings, so it started with the defaults.";
  if (::rename(path.c_str(), bad.c_str()) == 0)
    r.message += fmt::format("\n\nThe old file was kept as {}", bad.string());
  else
    r.message += fmt::format("\n\nThe old file is {}, and it could not be moved aside ({}).", path.string(),
                             base::os_error(errno));
  // A file that is still there is never overwritten in this run.
  r.saving_allowed = !found(path);
  return r;
}

Loaded load_at(const std::filesystem::path& path) {
  base::Result<std::string> text = base::read_regular(path, base::SETTINGS_FILE_LIMIT);
  for (int attempt = 1; attempt < READ_ATTEMPTS && !text && text.error().os_code != ENOENT; ++attempt) {
    std::this_thread::sleep_for(READ_PAUSE);
    text = base::read_regular(path, base::SETTINGS_FILE_LIMIT);
  }
  if (!text) {
    if (text.error().os_code == ENOENT) return {};
    Loaded out;
    out.message = fmt::format(
        "Quarlox could not open its settings ({}), so it is using the defaults for now.\n\n"
        "Your settings are safe in {}. Restart Quarlox to load them.",
        text.error(), path.string());
    out.saving_allowed = false;
    return out;
  }
  if (base::is_utf8(*text)) {
    if (auto parsed = parse(*text)) return {std::move(*parsed), std::nullopt, true};
  }
  Rejected r = rejected(path);
  return {std::move(r.settings), std::move(r.message), r.saving_allowed};
}

Settings load() {
  Loaded loaded = load_at(settings_path());
  SAVING_ALLOWED.store(loaded.saving_allowed, std::memory_order_release);
  if (loaded.message) {
    paths::log(*loaded.message);
    (void)base::spawn_detached("alert", [message = *loaded.message] { platform::alert(message); });
  }
  return std::move(loaded.settings);
}

base::Status save(const Settings& s) {
  if (!SAVING_ALLOWED.load(std::memory_order_acquire))
    return base::fail("the settings file could not be loaded, so it is being left alone");
  base::Result<std::string> text = file_text(s);
  if (!text) return std::move(text).error();
  const std::filesystem::path path = settings_path();
  // The settings folder is the data folder, which is private to the user.
  if (auto made = base::create_dirs(path.parent_path(), 0700); !made)
    return std::move(made).context("creating settings folder");
  // Created 0600: the file holds tokens, and the rename keeps the mode.
  return base::write_atomic(path, sibling(path, "json.tmp"), *text, 0600, "settings");
}

base::Status update(const std::function<void(Settings&)>& change) {
  Settings next = global().get();
  change(next);
  base::Status saved;
  if (auto text = file_text(next); !text) {
    // Kept, such a change would leave every later save failing the same way.
    saved = std::move(text).error().context("the change was not kept");
  } else {
    // Observers run after the change and the save, once the update ends.
    global().update([&](Settings& s) {
      s = std::move(next);
      saved = save(s);
    });
  }
  if (!saved) paths::log(fmt::format("could not save settings: {:#}", saved.error()));
  return saved;
}

// ---- sign-in values -----------------------------------------------------------

namespace {

bool white_space_at(std::string_view text, size_t pos) {
  return pos < text.size() && base::is_white_space(base::decode_at(text, pos));
}

// The text up to its first White_Space character.
std::string_view first_word(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t here = pos;
    if (base::is_white_space(base::decode_at(text, pos))) return text.substr(0, here);
  }
  return text;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::string_view piece : base::split_white_space(text)) out += piece;
  return out;
}

}  // namespace

std::optional<std::string> strip_word(std::string_view text) {
  if (text.size() < 7 || !base::eq_ignore_ascii_case(text.substr(0, 6), "bearer") || !white_space_at(text, 6))
    return std::nullopt;
  return std::string(base::trim(text.substr(6)));
}

std::string clean_token(std::string_view text, SignIn choice) {
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    joined += base::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (choice != SignIn::Bearer) return joined;

  constexpr std::string_view prefix = "authorization:";
  std::string_view token = base::trim(joined);
  if (base::starts_with_ignore_ascii_case(token, prefix)) token = base::trim(token.substr(prefix.size()));
  const std::optional<std::string> rest = strip_word(token);
  return without_white_space(rest ? std::string_view(*rest) : token);
}

std::pair<std::string, std::string> split_header(std::string_view header) {
  if (const size_t colon = header.find(':'); colon != std::string_view::npos)
    return {std::string(base::trim(header.substr(0, colon))), std::string(base::trim(header.substr(colon + 1)))};
  const std::string_view value = base::trim(header);
  const std::string_view word = first_word(value);
  const bool credential = base::has_white_space(value) &&
                          (base::eq_ignore_ascii_case(word, "basic") || base::eq_ignore_ascii_case(word, "bearer"));
  return {credential ? "Authorization" : "", std::string(value)};
}

SignInReading read_sign_in(std::string_view header) {
  auto [name, value] = split_header(header);
  if (name.empty() && value.empty()) return {};
  if (base::eq_ignore_ascii_case(name, "authorization")) {
    if (auto token = strip_word(value)) return {SignIn::Bearer, std::move(name), std::move(*token)};
  }
  return {SignIn::Other, std::move(name), std::move(value)};
}

std::string token_preview(std::string_view token) {
  const std::vector<char32_t> chars = base::decode(token);
  if (chars.size() >= 13) {
    const std::u32string head(chars.begin(), chars.begin() + 4), tail(chars.end() - 4, chars.end());
    return fmt::format("{} •••••••• {}", base::encode(head), base::encode(tail));
  }
  std::string out;
  for (size_t i = 0; i < std::max<size_t>(chars.size(), 1); ++i) out += "•";
  return out;
}

std::string sign_in_header(SignIn choice, std::string_view name, std::string_view value) {
  switch (choice) {
    case SignIn::None: return {};
    case SignIn::Bearer: {
      const std::string_view token = base::trim(value);
      return token.empty() ? std::string() : fmt::format("Authorization: Bearer {}", token);
    }
    case SignIn::Other: {
      const std::string_view n = base::trim(name), v = base::trim(value);
      return n.empty() && v.empty() ? std::string() : fmt::format("{}: {}", n, v);
    }
  }
  return {};
}

}  // namespace settings

#ifdef QUARLOX_TEST_BUILD
namespace settings {
// Test builds: the settings page's theme choice, reachable from the local
// socket until the page itself lands.
void register_test_commands() {
  instance::register_test_command(
      "settings-theme", [](const std::string& key) { (void)settings::update([&](Settings& s) { s.theme = key; }); });
}
}  // namespace settings
#endif
