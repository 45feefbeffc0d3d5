#include "services/platform.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <fmt/format.h>
#include <cstdlib>
#include <sys/stat.h>

#include "services/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace platform {

bool is_web_link(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || !base::is_utf8(text)) return false;
  const std::string_view rest = text.substr(scheme.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = base::decode_at(text, pos);
    if (base::is_white_space(c) || base::is_control(c) || c == '"') return false;
  }
  return true;
}

bool is_local_image(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.is_absolute() || path.find('"') != std::string::npos) return false;
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::is_utf8(ext)) return false;
  if (!base::eq_ignore_ascii_case(ext, "png") && !base::eq_ignore_ascii_case(ext, "jpg") &&
      !base::eq_ignore_ascii_case(ext, "jpeg"))
    return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void open_capture(const std::string& path) {
  if (is_local_image(path)) imp::open_externally(path);
  else paths::log(fmt::format("did not open {}: not a local picture", base::outside_text(path)));
}

void show_in_folder(const std::string& path) {
  if (is_local_image(path)) imp::show_in_folder(path);
  else paths::log(fmt::format("did not show {}: not a local picture", base::outside_text(path)));
}

void open_link(const std::string& text) {
  if (is_web_link(text)) imp::open_externally(text);
  else paths::log("did not open a link that is not an https address");
}

std::string file_uri(std::string_view path) {
  // Made from the path's bytes: a name that is not valid UTF-8 would not
  // survive a trip through QString.
  const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
  return "file://" + bytes.toPercentEncoding("/").toStdString();
}

}  // namespace platform

namespace platform::imp {

namespace {

// The alert helper lives next to the running program.
std::string alert_program() {
  if (auto exe = base::executable_path()) {
    auto helper = std::filesystem::path(*exe).parent_path() / "quarlox-alert";
    if (std::filesystem::exists(helper)) return helper.string();
  }
  return "quarlox-alert";
}

// What xdg-open's exit status says went wrong (its manual's codes).
std::string xdg_open_failure(int status) {
  switch (status) {
    case 2: return "the folder is gone";
    case 3: return "no program to open folders with was found";
    case 4: return "the program for folders could not open it";
    default: return fmt::format("xdg-open ended with status {}", status);
  }
}

// xdg-open is watched to its end on a thread of its own, so that a desktop
// with nothing to open folders with is reported and not silently ignored.
void open_folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  auto started = base::spawn_detached("show-folder", [path, folder] {
    auto ended = base::run_to_end("xdg-open", {folder});
    if (!ended) paths::log(fmt::format("could not show {}: {}", base::outside_text(path), ended.error()));
    else if (*ended != 0)
      paths::log(fmt::format("could not show {}: {}", base::outside_text(path), xdg_open_failure(*ended)));
  });
  if (!started) paths::log(fmt::format("could not show {}: {}", base::outside_text(path), started.error()));
}

}  // namespace

void open_externally(const std::string& path_or_link) {
  if (auto started = base::start_detached("xdg-open", {path_or_link}); !started)
    paths::log(fmt::format("could not open a file or link: {}", started.error()));
}

namespace {
// An address of a transport libdbus and GLib do not have: a connection fails
// at once, and nothing is launched.
constexpr const char* NO_BUS = "disabled:";
}  // namespace

}  // namespace platform::imp

namespace platform {

bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string_view(address) != imp::NO_BUS;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void forgo_autolaunched_bus() {
  if (has_session_bus()) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", imp::NO_BUS, 1);
  // Only for this process: the programs it opens may launch a bus of their own.
  base::keep_from_children(fmt::format("DBUS_SESSION_BUS_ADDRESS={}", imp::NO_BUS));
}

}  // namespace platform

namespace platform::imp {

void show_in_folder(const std::string& path) {
  if (!has_session_bus()) {
    open_folder_of(path);
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    open_folder_of(path);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromStdString(file_uri(path))} << QString();
  // Without a file manager on the bus the call fails at once; asked
  // asynchronously so that a slow one cannot hold up the UI.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) open_folder_of(path);
#ifdef QUARLOX_TEST_BUILD
    // What a test waits for before it checks that no folder was opened as well.
    else paths::log("the file manager was asked to show a capture");
#endif
  });
}

}  // namespace platform::imp

namespace platform {

void alert(const std::string& message) {
  paths::log(message);
  // The helper is our own Qt program: it keeps the address that stops it from
  // launching a bus daemon, which would outlive it.
  if (auto started = base::start_detached(imp::alert_program(), {message}, base::For::Self); !started)
    paths::log(fmt::format("could not show an alert: {}", started.error()));
}

}  // namespace platform

#ifdef QUARLOX_TEST_BUILD
// Test builds reach these from the local socket before their buttons exist.

namespace platform {
void register_test_commands() {
  instance::register_test_command("open-capture", [](const std::string& p) { open_capture(p); });
  instance::register_test_command("show-in-folder", [](const std::string& p) { show_in_folder(p); });
  instance::register_test_command("open-link", [](const std::string& t) { open_link(t); });
}
}  // namespace platform
#endif
