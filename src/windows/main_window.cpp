#include "windows/main_window.h"

#include <QCloseEvent>
#include <QPainter>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cstring>
#include <fmt/format.h>

#include "services/desktop.h"
#include "kit/kit.h"
#include "services/instance.h"
#include "services/log.h"
#include "services/theme.h"
#include "windows/history_page.h"
#include "windows/settings_page.h"

namespace main_window {

using theme::Opaque;

namespace {
// The one window; a closed window is deleted and reads as empty.
QPointer<MainView>& OPEN() {
  static QPointer<MainView> window;
  return window;
}

constexpr QSize FALLBACK{1180, 780};
}  // namespace

namespace imp {
QSize window_size(std::optional<QSize> display) {
  if (!display) return FALLBACK;
  return {std::min(display->width() - 96, 1180), std::min(display->height() - 96, 780)};
}
}  // namespace imp

MainView* open_window() { return OPEN().data(); }

MainView::MainView(Page page, std::optional<uint64_t> reveal) : page_(page) {
  setObjectName(QStringLiteral("main-window"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Quarlox"));
  setMinimumSize(720, 460);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* tabs = new QWidget();
  auto* row = new QHBoxLayout(tabs);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  tab_history_ = kit::toggle(
      QStringLiteral("tab-history"), QStringLiteral("History"), page == Page::History,
      [this] { show_page(Page::History); }, tabs);
  tab_settings_ = kit::toggle(
      QStringLiteral("tab-settings"), QStringLiteral("Settings"), page == Page::Settings,
      [this] { show_page(Page::Settings); }, tabs);
  row->addWidget(tab_history_);
  row->addWidget(tab_settings_);
  root->addWidget(kit::title_bar(QStringLiteral("Quarlox"), tabs, devicePixelRatioF(), this));
  auto* pages = new QWidget(this);
  stack_ = new QStackedLayout(pages);
  QPointer<QWidget> self(this);
  history_ = history_page::HistoryPage::new_(reveal, self, pages);
  settings_ = settings_page::SettingsPage::new_(self);
  stack_->addWidget(history_);
  stack_->addWidget(settings_);
  root->addWidget(pages, 1);
  render();
}

void MainView::paintEvent(QPaintEvent*) {
  // The palette is read at paint time, so a theme change shows at once.
  QPainter(this).fillRect(rect(), theme::opaque(Opaque::WindowBackground));
}

void MainView::render() {
  tab_history_->set_selected(page_ == Page::History);
  tab_settings_->set_selected(page_ == Page::Settings);
  stack_->setCurrentWidget(page_ == Page::History ? static_cast<QWidget*>(history_) : settings_);
}

void MainView::show_page(Page page) {
  if (page == page_) return;
  // A hotkey recording stops whenever the tab changes.
  if (settings_) settings_->cancel();
  page_ = page;
  render();
  focus_page();
}

void MainView::focus_page() {
  QWidget* target = page_ == Page::History ? history_->focus_widget() : settings_->focus_widget();
  if (target) target->setFocus(Qt::OtherFocusReason);
}

void MainView::bring_forward() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainView::closeEvent(QCloseEvent* e) {
  if (settings_) settings_->cancel();
  e->accept();
}

void MainView::changeEvent(QEvent* e) {
  // The "system" theme follows the desktop's light and dark look.
  if (e->type() == QEvent::ThemeChange || e->type() == QEvent::ApplicationPaletteChange) {
    theme::apply();
    render();
  }
  QWidget::changeEvent(e);
}

void show(std::optional<Page> page, std::optional<uint64_t> reveal) {
  // A window whose X window another program destroyed shows nothing however
  // it is raised: it is closed and a new one is made in its place.
  if (MainView* w = OPEN().data(); w && !desktop::native_window_alive(w)) {
    paths::log("the main window was destroyed from outside, so a new one is made");
    OPEN() = nullptr;
    w->close();
  }
  if (MainView* w = OPEN().data()) {
    if (page) w->show_page(*page);
    w->history()->reveal(reveal);
    w->bring_forward();
    kit::when_ready_to_focus(w, [](QWidget* window) { static_cast<MainView*>(window)->bring_forward(); });
    return;
  }
  auto* w = new MainView(page.value_or(Page::History), reveal);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QSize size = imp::window_size(screen ? std::optional(screen->geometry().size()) : std::nullopt);
  w->resize(size);
  w->winId();
  if (!w->windowHandle()) {
    paths::log("could not open the window: the window system made no window");
    delete w;
    return;
  }
  // The frame, not the client area, is centred; at the origin without a screen.
  if (screen) desktop::centre_on(w, size, screen->geometry());
  else w->setGeometry(QRect(QPoint(0, 0), size));
  w->show();
  w->raise();
  w->activateWindow();
  w->focus_page();
  OPEN() = w;
  kit::when_ready_to_focus(w, [](QWidget* window) { static_cast<MainView*>(window)->bring_forward(); });
}

#ifdef QUARLOX_TEST_BUILD
void register_test_commands() {
  instance::register_test_command("main-window", [](const std::string& argument) {
    const size_t space = argument.find(' ');
    const std::string page = argument.substr(0, space);
    std::optional<uint64_t> reveal;
    if (space != std::string::npos) reveal = std::strtoull(argument.c_str() + space + 1, nullptr, 10);
    std::optional<Page> which;
    if (page == "History") which = Page::History;
    else if (page == "Settings") which = Page::Settings;
    show(which, reveal);
  });
}
#endif

}  // namespace main_window
