#include "app/tray.h"

#include <QAction>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cmath>
#include <vector>

#include "services/icon.h"
#include "services/desktop.h"
#include "services/theme.h"
#include "services/log.h"
#include "app/update.h"
#include "base/channel.h"
#include "base/global.h"
#include "base/ui.h"
#include "capture/paste_queue.h"
#include "windows/main_window.h"

namespace tray {

TrayHandle::TrayHandle() = default;
TrayHandle::TrayHandle(TrayHandle&&) noexcept = default;
TrayHandle& TrayHandle::operator=(TrayHandle&&) noexcept = default;
TrayHandle::~TrayHandle() {
  // The item goes before the menu it shows.
  item.reset();
  menu.reset();
}

namespace {

// Action channels not yet closed (UI thread only).
int open_channels = 0;

base::Global<std::optional<TrayHandle>>& tray_handle() {
  static base::Global<std::optional<TrayHandle>> g;
  return g;
}

void perform(TrayAction action) {
  switch (action) {
    case TrayAction::Open: main_window::show(std::nullopt, std::nullopt); return;
    case TrayAction::History: main_window::show(main_window::Page::History, std::nullopt); return;
    case TrayAction::Settings: main_window::show(main_window::Page::Settings, std::nullopt); return;
    case TrayAction::CheckForUpdates: update::check_now(); return;
    case TrayAction::Quit:
      paths::log("quit from the tray menu");
      paste_queue::stop();
      remove();
      testing::setup().quit();
      return;
  }
}

// Whether the panel behind the emblem is light, read from the pixels of the
// item's slot that the emblem leaves bare (the panel shows through them);
// none before the item is docked or where the screen cannot be read.
std::optional<bool> panel_look(const QSystemTrayIcon& item) {
  const QRect slot = item.geometry();
  if (slot.isEmpty()) return std::nullopt;
  const qreal scale = qGuiApp->devicePixelRatio();
  const QRect pixels(qRound(slot.x() * scale), qRound(slot.y() * scale), qRound(slot.width() * scale),
                     qRound(slot.height() * scale));
  const icon::Placement at = icon::place(uint32_t(pixels.width()), uint32_t(pixels.height()));
  const std::vector<uint8_t> emblem = icon::draw(at.side, icon::Tint{0, 0, 0});
  const int side = int(at.side);
  // Bare: no emblem pixel on it or next to it, where the host may have
  // placed the picture a pixel off.
  auto covered = [&](int x, int y) {
    x -= int(at.x), y -= int(at.y);
    return x >= 0 && y >= 0 && x < side && y < side && emblem[(size_t(y) * size_t(side) + size_t(x)) * 4 + 3] != 0;
  };
  const auto luminance = desktop::luminance_of(pixels, [&](int x, int y) {
    for (auto [dx, dy] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}})
      if (covered(x + dx, y + dy)) return false;
    return true;
  });
  if (!luminance) return std::nullopt;
  // Above this the dark tint stands out more than white does.
  return *luminance >= 0.2;
}

// The panel can change behind the item (another theme, another panel), and
// the host then paints the item's slot anew: each paint of Qt's tray window
// asks again, once the events at hand are handled.
class PanelWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && !pending_) {
      auto* w = qobject_cast<QWidget*>(watched);
      if (w && w->isWindow() && std::string_view(w->metaObject()->className()) == "QSystemTrayIconSys") {
        pending_ = true;
        QTimer::singleShot(0, this, [this] {
          pending_ = false;
          match_taskbar();
        });
      }
    }
    return false;
  }

 private:
  bool pending_ = false;
};

}  // namespace

testing::Setup& testing::setup() {
  static Setup s{
      [] {
        const auto& h = tray_handle().get();
        if (h && h->item)
          if (const auto look = panel_look(*h->item)) return *look;
        return theme::panel_is_light();
      },
      [] { base::quit_app(); },
  };
  return s;
}

const std::optional<TrayHandle>& testing::handle() { return tray_handle().get(); }

namespace imp {

int action_channels() { return open_channels; }

QImage emblem(bool light, uint32_t n) {
  const uint8_t* t = light ? LIGHT_TINT : DARK_TINT;
  const std::vector<uint8_t> pixels = icon::draw(n, icon::Tint{float(t[0]), float(t[1]), float(t[2])});
  if (n == 0 || pixels.size() != static_cast<size_t>(n) * n * 4) return QImage();
  const int side = static_cast<int>(n);
  return QImage(pixels.data(), side, side, side * 4, QImage::Format_RGBA8888).copy();
}

namespace {

// The tray host decides the slot's size, and Qt scales a fixed picture into
// it by its own rules (at scale 2 off centre and cut). This engine draws the
// emblem afresh at the slot's pixel size, so it is whole and centred at any
// scale; the last drawing is kept.
class EmblemEngine : public QIconEngine {
 public:
  explicit EmblemEngine(bool light) : light_(light) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const auto w = static_cast<uint32_t>(std::max<qreal>(0, std::round(rect.width() * scale)));
    const auto h = static_cast<uint32_t>(std::max<qreal>(0, std::round(rect.height() * scale)));
    const icon::Placement at = icon::place(w, h);
    QImage img = drawn(at.side);
    if (img.isNull()) return;
    img.setDevicePixelRatio(scale);
    painter->drawImage(QPointF(rect.x() + at.x / scale, rect.y() + at.y / scale), img);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    const icon::Placement at = icon::place(static_cast<uint32_t>(std::max(0, size.width())),
                                           static_cast<uint32_t>(std::max(0, size.height())));
    if (const QImage img = drawn(at.side); !img.isNull()) {
      QPainter p(&out);
      p.drawImage(QPoint(static_cast<int>(at.x), static_cast<int>(at.y)), img);
    }
    return QPixmap::fromImage(std::move(out));
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap px = pixmap(size * scale, mode, state);
    px.setDevicePixelRatio(scale);
    return px;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(36, 36), QSize(48, 48), QSize(64, 64)};
  }

  QIconEngine* clone() const override { return new EmblemEngine(light_); }
  QString key() const override { return QStringLiteral("QuarloxEmblem"); }

 private:
  QImage drawn(uint32_t side) {
    if (side == 0) return QImage();
    if (static_cast<uint32_t>(last_.width()) != side) last_ = emblem(light_, side);
    return last_;
  }

  bool light_;
  QImage last_;
};

}  // namespace

QIcon icon_for(bool light) { return QIcon(new EmblemEngine(light)); }

}  // namespace imp

void install() {
  if (tray_handle().get()) return;
  // The menu, its items named for tests and the accessibility tree.
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName(QStringLiteral("tray-menu"));
  QAction* history = menu->addAction(QStringLiteral("History"));
  QAction* settings = menu->addAction(QStringLiteral("Settings"));
  QAction* check = menu->addAction(QStringLiteral("Check for updates"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit Quarlox"));
  history->setObjectName(QStringLiteral("tray-history"));
  settings->setObjectName(QStringLiteral("tray-settings"));
  check->setObjectName(QStringLiteral("tray-check-for-updates"));
  quit->setObjectName(QStringLiteral("tray-quit"));
  // The item with its tooltip and emblem; the menu opens on a right click only.
  auto item = std::make_unique<QSystemTrayIcon>();
  item->setObjectName(QStringLiteral("tray-item"));
  item->setContextMenu(menu.get());
  item->setToolTip(QStringLiteral("Quarlox"));
  const bool light = testing::setup().panel_is_light();
  item->setIcon(imp::icon_for(light));
  // Without a tray host the item is kept: it docks when one starts.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    paths::log("tray icon failed: no tray host is running yet; the icon appears when one starts");
  item->show();
  static PanelWatch* watch = nullptr;
  if (!watch) {
    watch = new PanelWatch();
    watch->setParent(qApp);
    qApp->installEventFilter(watch);
  }
  QSystemTrayIcon* raw_item = item.get();
  QMenu* raw_menu = menu.get();
  // The handle keeps the item and its menu alive until remove().
  TrayHandle h;
  h.item = std::move(item);
  h.menu = std::move(menu);
  h.light = light;
  tray_handle().set(std::move(h));
  // The actions travel over one channel to one task on the UI thread,
  // performed one at a time; after Quit the rest are dropped.
  // The receiver holds no sender of its own channel (that would keep the
  // channel alive for ever): the menu and the item hold the only ones, and
  // the channel closes when they go.
  auto ended = std::make_shared<bool>(false);
  ++open_channels;
  base::Sender<TrayAction> actions = base::channel<TrayAction>(
      qApp,
      [ended](TrayAction a) {
        if (*ended) return;
        perform(a);
        if (a == TrayAction::Quit) *ended = true;
      },
      [] { --open_channels; });
  const std::array<QAction*, 4> ids = {quit, history, settings, check};
  QObject::connect(raw_menu, &QMenu::triggered, raw_menu, [ids, actions](QAction* chosen) {
    if (chosen == ids[0]) actions.send(TrayAction::Quit);
    else if (chosen == ids[1]) actions.send(TrayAction::History);
    else if (chosen == ids[2]) actions.send(TrayAction::Settings);
    else if (chosen == ids[3]) actions.send(TrayAction::CheckForUpdates);
  });
  // Qt reports a left click when the button goes down.
  QObject::connect(raw_item, &QSystemTrayIcon::activated, raw_item, [actions](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) actions.send(TrayAction::Open);
  });
}

void set_tooltip(std::string_view text) {
  const auto& h = tray_handle().get();
  if (!h) return;
  h->item->setToolTip(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void match_taskbar() {
  const bool light = testing::setup().panel_is_light();
  const auto& h = tray_handle().get();
  if (!h || h->light == light) return;
  h->item->setIcon(imp::icon_for(light));
  tray_handle().update([light](std::optional<TrayHandle>& t) { t->light = light; });
}

void remove() {
  if (!tray_handle().get()) return;
  std::optional<TrayHandle> gone = std::move(tray_handle().quiet());
  tray_handle().quiet().reset();
  tray_handle().notify();
  if (gone->item) gone->item->hide();
}

}  // namespace tray
