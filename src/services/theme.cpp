/*
 * Settles which palette is active from the user's theme setting and the desktop's light or dark
 * look, then gives Qt matching colours and repaints the windows. apply() drives it: the desktop's
 * signals are gathered, dark_from takes the first that speaks, and the resulting index is swapped
 * into the shared ACTIVE. Along the way the portal is queried once without blocking; a reply or a
 * later change signal arrives through the event loop, updates portal_dark and leads back to
 * apply() or to the installed hook.
 */
#include "services/theme.h"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPalette>
#include <QWidget>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "services/platform.h"
#include "services/settings.h"
#include "services/xsettings.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace theme {

namespace {

std::optional<bool> forced_dark;         // test hook
std::optional<bool> portal_dark;         // the portal's answer, when it gave one
std::optional<bool> first_palette_dark;  // the desktop palette before ours
// Set on the first try that has an application, even if that try then finds no bus, so a desktop
// without a portal is not probed again on each apply().
bool portal_asked = false;
bool palette_installed = false;
unsigned redraw_count = 0;

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_SETTINGS = "org.freedesktop.portal.Settings";
constexpr int PORTAL_TIMEOUT_MS = 800;

// The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 says nothing.
std::optional<bool> scheme_dark(const QVariant& value) {
  QVariant v = value;
  // The portal's Read wraps its answer in a variant inside another variant, while the change
  // signal carries one layer less, so layers are peeled until a plain value is left.
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    v = qvariant_cast<QDBusVariant>(v).variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok || (scheme != 1 && scheme != 2)) return std::nullopt;
  return scheme == 1;
}

Hooks hooks;

// An answer of none is stored too: when the portal goes from 1 to 0, portal_dark empties and the
// GTK and XSETTINGS signals count again. A hook replaces apply() here, so it has to call apply()
// itself for the palette to follow.
void portal_answered(std::optional<bool> dark) {
  portal_dark = dark;
  if (hooks.appearance_changed) hooks.appearance_changed();
  else apply();
}

// Follows the portal's change signal for the appearance namespace.
class PortalWatch : public QObject {
  Q_OBJECT
 public slots:
  void changed(const QDBusMessage& m) {
    const QList<QVariant> args = m.arguments();
    // The signal is sent for every portal setting, so the namespace and key are matched before the
    // value is used.
    if (args.size() == 3 && args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
        args[1].toString() == QLatin1String("color-scheme"))
      portal_answered(scheme_dark(args[2]));
  }
};

// Asked once, without waiting: a DBus call can otherwise hang the UI for 25 s.
void ask_portal() {
  // Without an application nothing is marked as asked, so a later call can still send the query.
  if (portal_asked || !qApp) return;
  portal_asked = true;
  if (!platform::has_session_bus()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto* watch = new PortalWatch();
  watch->setParent(qApp);
  // Subscribed before the Read call goes out, so a change made while the reply is under way is
  // still heard.
  bus.connect(PORTAL, PORTAL_PATH, PORTAL_SETTINGS, QStringLiteral("SettingChanged"), watch,
              SLOT(changed(QDBusMessage)));
  QDBusMessage call = QDBusMessage::createMethodCall(PORTAL, PORTAL_PATH, PORTAL_SETTINGS, QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, PORTAL_TIMEOUT_MS), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [](QDBusPendingCallWatcher* w) {
    // The watcher is still emitting its signal here, so it is deleted from the event loop rather
    // than at once.
    w->deleteLater();
    QDBusPendingReply<QVariant> reply = *w;
    if (reply.isError()) return;  // no portal: the palette's lightness stands
    portal_answered(scheme_dark(reply.value()));
  });
}

// Compares the background with its text instead of a fixed threshold: a window at 0.2 with text at
// 0.9 is dark, and equal lightness counts as light.
bool palette_is_dark(const QPalette& p) {
  return p.color(QPalette::Window).lightnessF() < p.color(QPalette::WindowText).lightnessF();
}

// Plain Qt widgets paint with the application palette, so it carries the
// active palette's roles.
QPalette qt_palette(const Palette& p) {
  // The opaque slot of each role, the same in every colour group.
  static constexpr std::pair<QPalette::ColorRole, Opaque> ROLES[] = {
      {QPalette::Window, Opaque::WindowBackground},
      {QPalette::WindowText, Opaque::Text},
      {QPalette::Base, Opaque::Field},
      {QPalette::AlternateBase, Opaque::Card},
      {QPalette::Text, Opaque::Text},
      {QPalette::Button, Opaque::Card},
      {QPalette::ButtonText, Opaque::Text},
      {QPalette::ToolTipBase, Opaque::FloatingPanel},
      {QPalette::ToolTipText, Opaque::Text},
      {QPalette::PlaceholderText, Opaque::FaintText},
      {QPalette::HighlightedText, Opaque::Text},
      {QPalette::Link, Opaque::Accent},
  };
  QPalette q;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (auto [role, slot] : ROLES) q.setColor(group, role, rgb(value(p, slot)));
    q.setColor(group, QPalette::Highlight, rgba(value(p, Translucent::TextSelection)));
  }
  // Runs after the loop above, which gave the disabled group the normal text colours; placed
  // earlier, these muted ones would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    q.setColor(QPalette::Disabled, role, rgb(value(p, Opaque::MutedText)));
  return q;
}

// Does nothing under a bare QCoreApplication or QGuiApplication, and leaves palette_installed
// false, so a later apply() with an unchanged index tries again.
void install_palette() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  palette_installed = true;  // first: setPalette tells every widget, which may apply again
  QApplication::setPalette(qt_palette(active()));
}

// GTK's own settings file: the user's, else the system's.
imp::GtkIni gtk_ini() {
  std::vector<std::filesystem::path> files;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && *config) files.emplace_back(std::filesystem::path(config) / "gtk-3.0" / "settings.ini");
  else if (home && *home) files.emplace_back(std::filesystem::path(home) / ".config" / "gtk-3.0" / "settings.ini");
  files.emplace_back("/etc/gtk-3.0/settings.ini");
  // The first file that opens is used alone: keys missing from the user's file are not looked up
  // in the system's.
  for (const auto& f : files) {
    std::ifstream in(f);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    // A settings file is small; anything past 64 KiB is not read.
    std::string all = text.str().substr(0, 65536);
    return imp::read_gtk_ini(all);
  }
  return {};
}

}  // namespace

namespace imp {

// Letters and digits gather in lower case until another character ends the word. "Arc-Darker"
// tests "arc" at the hyphen, then "darker" at the end and is dark; "Nodark" is one word that does
// not start with "dark", so it is not.
bool theme_name_is_dark(std::string_view name) {
  std::string word;
  auto dark_word = [&] {
    const bool dark = word.starts_with("dark") || word == "highcontrastinverse";
    word.clear();
    return dark;
  };
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) word += char(std::tolower(static_cast<unsigned char>(c)));
    else if (dark_word()) return true;
  }
  // The last word has no separator after it, so it is tested here.
  return dark_word();
}

// Keys count only under an exact "[Settings]" line, and a repeated key overrides the earlier one.
// A switch value outside the six spellings leaves prefer_dark as it was.
GtkIni read_gtk_ini(std::string_view text) {
  GtkIni out;
  bool in_settings = false;
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline consumes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_settings = line == "[Settings]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_settings || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "gtk-application-prefer-dark-theme") {
      if (value == "true" || value == "1" || value == "TRUE") out.prefer_dark = true;
      else if (value == "false" || value == "0" || value == "FALSE") out.prefer_dark = false;
    } else if (key == "gtk-theme-name" && !value.empty()) {
      std::string_view v = value;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.theme = std::string(v);
    }
  }
  return out;
}

// The order is the precedence, and a theme name decides either way: GTK_THEME "Adwaita" gives
// light even if settings.ini prefers dark. The two prefer-dark switches count only when on; with
// the switch at 0 and the theme "Greybird-dark" the name still makes it dark.
std::optional<bool> dark_from(const Signals& s) {
  if (s.portal_dark) return s.portal_dark;
  if (s.gtk_theme && !s.gtk_theme->empty()) return theme_name_is_dark(*s.gtk_theme);
  if (s.xsettings_prefer_dark == 1) return true;
  if (s.xsettings_theme && !s.xsettings_theme->empty()) return theme_name_is_dark(*s.xsettings_theme);
  if (s.ini_prefer_dark == true) return true;
  if (s.ini_theme) return theme_name_is_dark(*s.ini_theme);
  return std::nullopt;
}

}  // namespace imp

std::optional<bool> desktop_tells_dark() {
  if (forced_dark) return forced_dark;
  ask_portal();
  imp::Signals s;
  s.portal_dark = portal_dark;
  // A portal answer wins in dark_from anyway, so the X round trips and the file read are skipped
  // once there is one.
  if (!s.portal_dark) {
    if (const char* g = std::getenv("GTK_THEME")) s.gtk_theme = g;
    if (const auto property = xsettings::property()) {
      s.xsettings_prefer_dark = xsettings::integer(*property, "Gtk/ApplicationPreferDarkTheme");
      s.xsettings_theme = xsettings::text(*property, "Net/ThemeName");
    }
    const imp::GtkIni ini = gtk_ini();
    s.ini_prefer_dark = ini.prefer_dark;
    s.ini_theme = ini.theme;
  }
  return imp::dark_from(s);
}

bool desktop_is_dark() {
  if (const auto told = desktop_tells_dark()) return *told;
  // Sampled once and kept, because after install_palette the application palette holds our own
  // colours. Without a QGuiApplication the answer is light and nothing is stored, so a later call
  // can still sample.
  if (!first_palette_dark) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    first_palette_dark = palette_is_dark(QGuiApplication::palette());
  }
  return *first_palette_dark;
}

void apply() {
  // Read the desktop's palette before the app replaces it with its own.
  const bool dark = desktop_is_dark();
  const unsigned index = index_for(settings::global()->theme, dark);
  // Swapped before the palette is installed: setPalette may lead back into apply(), which then
  // finds the index unchanged and returns instead of recursing.
  const unsigned before = ACTIVE.exchange(index);
  if (before == index) {
    // The first apply() may choose the index ACTIVE already holds, yet Qt still needs our palette
    // once.
    if (!palette_installed) install_palette();
    return;
  }
  install_palette();
  ++redraw_count;
  // Only widgets need this explicit repaint, and topLevelWidgets() requires a QApplication.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()))
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

void set_hooks(Hooks h) { hooks = std::move(h); }

namespace imp {
void set_desktop_dark(std::optional<bool> dark) { forced_dark = dark; }
unsigned redraws() { return redraw_count; }
}  // namespace imp

#ifdef QUARLOX_TEST_BUILD
void register_test_commands() {
  instance::register_test_command("set-theme", [](const std::string& key) {
    (void)settings::update([&](settings::Settings& s) { s.theme = key; });
  });
}
#endif

}  // namespace theme

#include "theme.moc"
