/*
 * Answers two questions about the desktop session: whether one of its screenshot keys equals a
 * given hotkey, and whether the program starts at login. For the first, gsettings output is cut
 * into GTK accelerators, which are translated to the hotkey table's modifiers and codes and
 * compared; the last answer is cached under a mutex. For the second, the XDG autostart entry is
 * the only state: one side writes it with two layers of escaping, the other reads it back by
 * undoing them in reverse order. A change to the escaping therefore has to be made on both sides.
 */
#include "services/session.h"

#include <QString>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include "services/hotkey_text.h"
#include "services/paths.h"
#include "services/log.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace session {

// ---- the desktop's own screenshot keys ------------------------------------

namespace {

// A GTK accelerator ("<Control><Alt>w", "<Shift>Print") as modifier bits and
// a W3C code.
std::optional<std::pair<uint8_t, std::string>> read_accelerator(std::string_view accel) {
  // "<Control><Alt>w" sets CTRL and then ALT, leaves "w" and ends as those two bits with "KeyW".
  // Modifier words match in any case, key names only as spelled in the table.
  uint8_t mods = 0;
  while (!accel.empty() && accel.front() == '<') {
    const size_t end = accel.find('>');
    // An unclosed "<" or an unknown modifier drops the whole accelerator; ignoring the word could
    // make it match a hotkey with fewer modifiers.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string word = base::ascii_lower(accel.substr(1, end - 1));
    if (word == "primary" || word == "control" || word == "ctrl" || word == "ctl") mods |= hotkey::CTRL;
    else if (word == "alt" || word == "mod1") mods |= hotkey::ALT;
    else if (word == "shift" || word == "shft") mods |= hotkey::SHIFT;
    else if (word == "super" || word == "meta" || word == "hyper" || word == "mod4") mods |= hotkey::SUPER;
    else return std::nullopt;
    accel.remove_prefix(end + 1);
  }
  // Modifiers without a key are no combination to compare.
  if (accel.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
      {"Print", "PrintScreen"},
      {"Sys_Req", "PrintScreen"},
      {"space", "Space"},
      {"Return", "Enter"},
      {"Page_Up", "PageUp"},
      {"Prior", "PageUp"},
      {"Page_Down", "PageDown"},
      {"Next", "PageDown"},
      {"Up", "ArrowUp"},
      {"Down", "ArrowDown"},
      {"Left", "ArrowLeft"},
      {"Right", "ArrowRight"},
      {"BackSpace", "Backspace"},
      {"minus", "Minus"},
      {"equal", "Equal"},
      {"comma", "Comma"},
      {"period", "Period"},
      {"slash", "Slash"},
      {"backslash", "Backslash"},
      {"semicolon", "Semicolon"},
      {"apostrophe", "Quote"},
      {"grave", "Backquote"},
      {"bracketleft", "BracketLeft"},
      {"bracketright", "BracketRight"},
  };
  for (const auto& [name, code] : NAMES)
    if (accel == name) return std::pair{mods, std::string(code)};
  // The casts matter: isalpha, isdigit and toupper are undefined for negative char values, which
  // bytes above 0x7f can be.
  if (accel.size() == 1 && std::isalpha(static_cast<unsigned char>(accel[0])))
    return std::pair{mods, fmt::format("Key{}", char(std::toupper(static_cast<unsigned char>(accel[0]))))};
  if (accel.size() == 1 && std::isdigit(static_cast<unsigned char>(accel[0])))
    return std::pair{mods, fmt::format("Digit{}", accel[0])};
  // Names spelled alike in both systems, such as "F5", "Tab" or "Home", pass through. An unknown
  // name does too, and then simply equals no hotkey code.
  return std::pair{mods, std::string(accel)};
}

// Handed to each gsettings run separately, so one look over both schemas can use it twice.
constexpr std::chrono::milliseconds GSETTINGS_LIMIT{1500};
const char* const SCREENSHOT_SCHEMAS[] = {"org.gnome.shell.keybindings",
                                          "org.gnome.settings-daemon.plugins.media-keys"};

// Held during the gsettings runs as well: a second caller waits and can then use the cached answer
// instead of starting the same processes. This makes system_takes_hotkey a blocking call, unfit
// for the UI thread.
std::mutex takes_mutex;
TakesCache takes_cache;

}  // namespace

// From "org.gnome.shell.keybindings screenshot ['<Shift>Print']" it takes "<Shift>Print". The
// values are not parsed as GVariant; whatever stands between single quotes is taken, in order and
// with duplicates kept.
std::vector<std::string> screenshot_accelerators(std::string_view output) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // "schema key value"
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view key = line.substr(first + 1, second - first - 1);
    // Matches anywhere in the key's name, so "screenshot-window" and "show-screenshot-ui" count
    // too.
    if (key.find("screenshot") == std::string_view::npos) continue;
    std::string_view value = line.substr(second + 1);
    // Each round takes one quoted piece and cuts it off the front, so a list of several
    // accelerators yields them all. An empty list, "@as []", has no quotes and yields none.
    for (size_t q = value.find('\''); q != std::string_view::npos; q = value.find('\'')) {
      const size_t close = value.find('\'', q + 1);
      if (close == std::string_view::npos) break;
      // An empty string, '', marks a key without a binding and is left out.
      if (close > q + 1) out.emplace_back(value.substr(q + 1, close - q - 1));
      value.remove_prefix(close + 1);
    }
  }
  return out;
}

// Modifiers must be equal, not merely included: a desktop key on Print alone does not take
// shift+PrintScreen. A text that does not parse counts as not taken.
bool takes_hotkey(std::string_view text, const std::vector<std::string>& accelerators) {
  auto hk = hotkey::parse(text);
  if (!hk) return false;
  for (const std::string& a : accelerators) {
    auto read = read_accelerator(a);
    if (read && read->first == hk->modifiers && read->second == hk->code) return true;
  }
  return false;
}

std::optional<bool> TakesCache::lookup(std::string_view t, std::chrono::steady_clock::time_point now) const {
  if (!filled || t != text) return std::nullopt;
  // Whole seconds are compared after truncation: an answer 1.9 s old counts as 1 and is used, one
  // 2.0 s old is not.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - at).count() >= 2) return std::nullopt;
  return answer;
}

bool system_takes_hotkey(const std::string& text) {
  // Comes before the lock, so a text that is no hotkey neither waits for a running look nor
  // replaces the cached answer.
  if (!hotkey::parse(text)) return false;
  std::lock_guard lock(takes_mutex);
  // Read once the lock is held; taken earlier, it would not count the time spent waiting for
  // another caller's look.
  const auto now = std::chrono::steady_clock::now();
  if (auto cached = takes_cache.lookup(text, now)) return *cached;
  std::vector<std::string> accelerators;
  for (const char* schema : SCREENSHOT_SCHEMAS) {
    auto ran = base::run("gsettings", {"list-recursively", schema}, GSETTINGS_LIMIT);
    if (!ran || ran->status != 0) continue;  // no such desktop: no keys of its own
    auto found = screenshot_accelerators(base::lossy_utf8(ran->output));
    accelerators.insert(accelerators.end(), found.begin(), found.end());
  }
  const bool answer = takes_hotkey(text, accelerators);
  // The time is from before the gsettings runs, so this entry is never younger than the copy
  // SystemCheck holds, which is stamped on arrival. When that copy turns stale, its next look gets
  // past this cache too. A look that found no schema is cached as false in the same way.
  takes_cache = {text, now, answer, true};
  return answer;
}

// ---- the desktop's keyboard settings ---------------------------------------

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    // Without a colon the count is npos, which takes the whole remaining piece. Empty pieces,
    // which a shell reads as the working directory, are skipped.
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// The first tool found on PATH is started and the search ends there, even if the start fails. On a
// system with several desktops installed the order of the table decides, not the desktop in use.
void open_keyboard_shortcuts() {
  struct Tool {
    const char* program;
    std::vector<std::string> args;
  };
  const Tool tools[] = {{"gnome-control-center", {"keyboard"}}, {"systemsettings", {"kcm_keys"}},
                        {"xfce4-keyboard-settings", {}},        {"cinnamon-settings", {"keyboard"}},
                        {"mate-keybinding-properties", {}},     {"lxqt-config-globalkeyshortcuts", {}}};
  for (const Tool& t : tools) {
    if (!on_path(t.program)) continue;
    (void)base::start_detached(t.program, t.args);
    return;
  }
  paths::log("no keyboard settings of the desktop are installed");
}

// ---- starting at login: the XDG autostart entry --------------------------

std::optional<std::string> autostart_entry_path() {
  auto dir = paths::support_dir();
  if (!dir) return std::nullopt;
  return (*dir / "autostart" / "quarlox.desktop").string();
}

// The path /opt/a$b is first quoted as "/opt/a\$b" and then written as "/opt/a\\$b". A backslash
// in the path ends up as four, and "%" as "%%", since a single one would begin a field code.
base::Result<std::string> autostart_entry(std::string_view program) {
  if (!base::is_utf8(program) || program.empty())
    return base::fail("the program's path cannot be written into a login entry");
  // Exec quoting of the desktop entry format: inside double quotes a
  // backslash goes before " ` $ and \; % is doubled; the value itself then
  // escapes every backslash once more.
  std::string quoted = "\"";
  for (char ch : program) {
    const unsigned char u = static_cast<unsigned char>(ch);
    // A newline would end the Exec line early and let the rest of the path be read as further
    // lines of the entry.
    if (u < 0x20 || u == 0x7f) return base::fail("the program's path cannot be written into a login entry");
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  // A separate pass, because it must also double the backslashes that the quoting has just added.
  std::string exec;
  for (char ch : quoted) {
    if (ch == '\\') exec += '\\';
    exec += ch;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quarlox\n"
      "Comment=Screenshots from a global hotkey\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

namespace {

// The values of `key` in the [Desktop Entry] group of a desktop entry, in
// order, each with its own escapes undone; spaces around "=" are allowed.
// Other groups are never read.
std::vector<std::string> entry_values(std::string_view entry, std::string_view key) {
  std::vector<std::string> out;
  bool in_main_group = false;
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view line = base::trim(entry.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    // Only a prefix test: "ExecOther=x" passes it when Exec is wanted, but is dropped below
    // because no "=" follows the key. Localised keys such as "Name[de]" drop out the same way.
    if (!in_main_group || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line = base::trim_start(line);
    if (!line.starts_with('=')) continue;
    line = base::trim_start(line.substr(1));
    std::string v;
    for (size_t i = 0; i < line.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept as it is. For letters
      // without a meaning of their own the backslash is dropped, which turns "\\" into one
      // backslash.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        v += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        v += line[i];
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Undoes autostart_entry from the outside in: entry_values removes the outer escapes, this removes
// the quoting and then the doubled "%". Arguments after the program are dropped, and of several
// Exec lines the first counts.
std::optional<std::string> exec_program(std::string_view entry) {
  const std::vector<std::string> values = entry_values(entry, "Exec");
  const std::optional<std::string> value = values.empty() ? std::nullopt : std::optional(values.front());
  if (!value || value->empty()) return std::nullopt;
  std::string program;
  const std::string& v = *value;
  if (v.front() == '"') {
    // An escaped quote is stepped over together with its backslash, so it joins the name instead
    // of ending it.
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      program += v[i];
    }
  } else {
    // An unquoted program ends at the first space; without one, find gives npos and the whole
    // value is taken.
    program = v.substr(0, v.find(' '));
  }
  std::string unpercent;
  for (size_t i = 0; i < program.size(); ++i) {
    unpercent += program[i];
    // Skips the second "%" of a pair: "50%%" gives "50%". A single "%" stays.
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return unpercent;
}

namespace {

// An entry the desktop is told to skip does not start anything.
bool entry_disabled(std::string_view entry) {
  // One matching line among repeated ones is enough, and only the exact lower-case words count.
  for (const std::string& v : entry_values(entry, "Hidden"))
    if (v == "true") return true;
  for (const std::string& v : entry_values(entry, "X-GNOME-Autostart-enabled"))
    if (v == "false") return true;
  return false;
}

// No configuration folder, an unreadable file and text that is not UTF-8 all come out as no entry,
// so callers treat them as not starting at login.
std::optional<std::string> read_entry() {
  auto path = autostart_entry_path();
  if (!path) return std::nullopt;
  auto bytes = base::read_regular(*path, base::SETTINGS_FILE_LIMIT);
  if (!bytes || !base::is_utf8(*bytes)) return std::nullopt;
  return *bytes;
}

}  // namespace

std::optional<std::string> autostart_entry_command() {
  auto entry = read_entry();
  if (!entry || entry_disabled(*entry)) return std::nullopt;
  auto program = exec_program(*entry);
  if (!program) return std::nullopt;
  // Quoted again because autostart_from takes an unquoted command to have its arguments attached;
  // the quotes keep a path with spaces in one piece.
  return fmt::format("\"{}\"", *program);
}

bool starts_at_login() {
  auto entry = read_entry();
  auto exe = base::executable_path();
  if (!entry || !exe || entry_disabled(*entry)) return false;
  auto program = exec_program(*entry);
  // Compares the exact bytes, so an entry for a copy of the program in another folder is not this
  // one.
  return program && *program == *exe;
}

base::Status set_start_at_login(bool on) {
  auto path = autostart_entry_path();
  if (!path) return base::fail("there is no home folder");
  if (!on) {
    // An entry that is already gone is what was asked for, so ENOENT counts as success.
    if (unlink(path->c_str()) != 0 && errno != ENOENT) return base::os_error(errno);
    return base::ok();
  }
  auto exe = base::executable_path();
  if (!exe) return exe.error();
  auto entry = autostart_entry(*exe);
  if (!entry) return entry.error();
  const std::filesystem::path file(*path);
  // The autostart folder may not exist yet for a new user, and both the entry and its temporary
  // file are written into it.
  if (auto made = base::create_dirs(file.parent_path()); !made) return made.error();
  return base::write_atomic(file, file.string() + ".tmp", *entry, 0644, "the login item");
}

// ---- what the settings page shows -----------------------------------------

Autostart autostart_from(const std::optional<std::string>& command, std::string_view executable) {
  // Both sides are lower-cased before they are compared, unlike in starts_at_login. No command, or
  // one of white space only, gives a default Autostart.
  if (!command) return {};
  const std::string_view trimmed = base::trim(*command);
  if (trimmed.empty()) return {};
  const bool quoted = trimmed.front() == '"';
  std::string_view program = trimmed;
  if (quoted) {
    program = trimmed.substr(1);
    program = program.substr(0, program.find('"'));
  }
  const QString lower_program = QString::fromUtf8(program.data(), qsizetype(program.size())).toLower();
  const std::string exe = base::lossy_utf8(executable);
  const QString lower_exe = QString::fromStdString(exe).toLower();
  if (lower_program == lower_exe) return {Autostart::Kind::ThisApp, {}};
  // For an unquoted command the program still includes its arguments: with the executable /opt/q,
  // "/opt/q --tray" is this app. The space is required so that "/opt/q2" is not, and the size test
  // keeps the index in range.
  if (!quoted && lower_program.size() > lower_exe.size() && lower_program.startsWith(lower_exe) &&
      lower_program[lower_exe.size()] == QLatin1Char(' '))
    return {Autostart::Kind::ThisApp, {}};
  return {Autostart::Kind::Other, std::string(program)};
}

// The exact comparison goes first; what it rejects is then sorted into no entry, another program,
// or this one in different letter case.
Autostart autostart() {
  if (starts_at_login()) return {Autostart::Kind::ThisApp, {}};
  auto exe = base::executable_path();
  if (!exe) return {};
  return autostart_from(autostart_entry_command(), *exe);
}

}  // namespace session

#ifdef QUARLOX_TEST_BUILD
namespace session {
namespace {

std::string describe(const Autostart& a) {
  switch (a.kind) {
    case Autostart::Kind::Off: return "off";
    case Autostart::Kind::ThisApp: return "this app";
    case Autostart::Kind::Other: return fmt::format("other {}", base::outside_text(a.program));
  }
  return "?";
}

}  // namespace

void register_test_commands() {
  instance::register_test_command("login-item", [](const std::string& on) {
    // Any argument other than "on" removes the entry.
    auto set = set_start_at_login(on == "on");
    paths::log(set ? fmt::format("login item {}", on) : fmt::format("login item {} failed: {:#}", on, set.error()));
  });
  instance::register_test_command(
      "autostart", [](const std::string&) { paths::log(fmt::format("autostart {}", describe(autostart()))); });
  instance::register_test_command("system-takes", [](const std::string& text) {
    paths::log(fmt::format("system takes {}: {}", text, system_takes_hotkey(text)));
  });
  instance::register_test_command("keyboard-shortcuts", [](const std::string&) { open_keyboard_shortcuts(); });
}

}  // namespace session
#endif
