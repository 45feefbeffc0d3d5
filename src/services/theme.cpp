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
#include <utility>

#include "services/platform.h"
#include "services/settings.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace theme {

namespace {

std::optional<bool> forced_dark;         // test hook
std::optional<bool> portal_dark;         // the portal's answer, when it gave one
std::optional<bool> first_palette_dark;  // the desktop palette before ours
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
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    v = qvariant_cast<QDBusVariant>(v).variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok || (scheme != 1 && scheme != 2)) return std::nullopt;
  return scheme == 1;
}

Hooks hooks;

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
    if (args.size() == 3 && args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
        args[1].toString() == QLatin1String("color-scheme"))
      portal_answered(scheme_dark(args[2]));
  }
};

// Asked once, without waiting: a DBus call can otherwise hang the UI for 25 s.
void ask_portal() {
  if (portal_asked || !qApp) return;
  portal_asked = true;
  if (!platform::has_session_bus()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto* watch = new PortalWatch();
  watch->setParent(qApp);
  bus.connect(PORTAL, PORTAL_PATH, PORTAL_SETTINGS, QStringLiteral("SettingChanged"), watch,
              SLOT(changed(QDBusMessage)));
  QDBusMessage call = QDBusMessage::createMethodCall(PORTAL, PORTAL_PATH, PORTAL_SETTINGS, QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, PORTAL_TIMEOUT_MS), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QVariant> reply = *w;
    if (reply.isError()) return;  // no portal: the palette's lightness stands
    portal_answered(scheme_dark(reply.value()));
  });
}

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
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    q.setColor(QPalette::Disabled, role, rgb(value(p, Opaque::MutedText)));
  return q;
}

void install_palette() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  palette_installed = true;  // first: setPalette tells every widget, which may apply again
  QApplication::setPalette(qt_palette(active()));
}

}  // namespace

bool desktop_is_dark() {
  if (forced_dark) return *forced_dark;
  ask_portal();
  if (portal_dark) return *portal_dark;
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
  const unsigned before = ACTIVE.exchange(index);
  if (before == index) {
    if (!palette_installed) install_palette();
    return;
  }
  install_palette();
  ++redraw_count;
  if (qobject_cast<QApplication*>(QCoreApplication::instance()))
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

// On X11 the panel's tint follows the desktop's light or dark preference.
bool panel_is_light() { return !desktop_is_dark(); }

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
