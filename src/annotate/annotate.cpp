#include "annotate/annotate.h"

#include <QApplication>
#include <QFuture>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtConcurrent>
#include <charconv>
#include <fmt/format.h>

#include "annotate/finish.h"
#include "annotate/view.h"
#include "base/error.h"
#include "base/text.h"
#include "kit/kit.h"
#include "library/image_lru.h"
#include "services/desktop.h"
#include "services/instance.h"
#include "services/log.h"

namespace annotate {

OpenWindows& open_windows() {
  static auto* windows = new OpenWindows();  // UI thread only
  return *windows;
}

namespace {

// Reads and decodes the capture file (background executor), or takes the
// copy the History page's pane holds of it in full.
base::Result<QImage> read_picture(const std::filesystem::path& path) {
  return image_lru::decode_shared(path).context("reading the screenshot");
}

// The longest the window waits for its fitted picture before it shows.
constexpr int SHOW_WITHIN_MS = 150;

void bring_forward(QWidget* window) {
  window->activateWindow();
  window->raise();
}

}  // namespace

WindowSize window_size(int w, int h, std::optional<std::pair<int, int>> display, int chrome) {
  constexpr int ACROSS = 28;  // the canvas's margins
  if (!display) return {std::max(w + ACROSS, 620), std::max(h + chrome, 460)};
  return {std::max(std::min(w + ACROSS, display->first - 140), 620),
          std::max(std::min(h + chrome, display->second - 140), 460)};
}

void open(uint64_t id) {
  paths::log(fmt::format("drawing window asked for, capture {}", id));
  auto& windows = open_windows();
  if (auto it = windows.find(id); it != windows.end()) {
    if (!it->second) return;  // being opened
    QPointer<DrawingView> view = *it->second;
    if (view && !view->closing() && desktop::native_window_alive(view)) {
      bring_forward(view);
      kit::when_ready_to_focus(view, [](QWidget* w) { bring_forward(w); });
      return;
    }
    windows.erase(it);
    // Its X window was destroyed from outside: the window is closed (its
    // marks go with it, as with any close) and a new one is opened.
    if (view && !view->closing()) {
      paths::log(fmt::format("the drawing window of capture {} was destroyed from outside, so a new one is made", id));
      view->close();
    }
  }
  const history::Entry* found = history::global()->find(id);
  if (!found) {
    paths::log(fmt::format("capture {} is not in the history, so there is nothing to draw on", id));
    return;
  }
  history::Entry entry = *found;
  windows.emplace(id, std::nullopt);
  (void)QtConcurrent::run([path = entry.path] {
    return read_picture(path);
  }).then(qApp, [id, entry](base::Result<QImage> picture) {
    if (!picture) {
      paths::log(fmt::format("could not open {} to draw on it: {:#}", base::outside_path(entry.path), picture.error()));
      open_windows().erase(id);
      return;
    }
    show(id, entry, std::move(*picture));
  });
}

void show(uint64_t id, const history::Entry& entry, QImage picture) {
  std::optional<std::pair<int, int>> display;
  QRect screen;
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    screen = primary->geometry();
    display = std::pair{screen.width(), screen.height()};
  }
  const int w = picture.width(), h = picture.height();
  auto* view = new DrawingView(Drawing::made_for(id, std::move(picture), entry.app, entry.title));
  // The window manager's frame draws the title, so the height counts only
  // what the view draws around the canvas at the width the window opens at:
  // a picture that fits the display opens at full size.
  const int width = window_size(w, h, display).width;
  const WindowSize size = window_size(w, h, display, view->chrome_height(width));

  view->setWindowTitle(QStringLiteral("Quarlox drawing"));
  view->setMinimumSize(620, 460);
  view->resize(size.width, size.height);
  view->on_finish = [](DrawingView& v, bool upload) { finish(v, upload); };
  QPointer<DrawingView> weak = view;
  view->on_closed = [id, weak] {
    // A closed window is forgotten at once, so it is never brought forward again.
    auto& windows = open_windows();
    if (auto it = windows.find(id); it != windows.end() && it->second && *it->second == weak) windows.erase(it);
  };
  view->winId();
  if (!view->windowHandle()) {
    paths::log(fmt::format("could not open the drawing window: {:#}", base::fail("the window system made no window")));
    open_windows().erase(id);
    delete view;
    return;
  }
  // The frame, not the client area, is centred; at the origin without a display.
  if (display) desktop::centre_on(view, QSize(size.width, size.height), screen);
  else view->setGeometry(QRect(QPoint(0, 0), QSize(size.width, size.height)));
  // The window shows once its picture is fitted, so that its first paint
  // has the picture and no second paint of the whole window follows at
  // once; a picture that takes long to fit comes after the window.
  auto reveal = [weak] {
    if (!weak || weak->isVisible() || weak->closing()) return;
    weak->show();
    bring_forward(weak);
    weak->setFocus();
    kit::when_ready_to_focus(weak, [](QWidget* w) {
      bring_forward(w);
      w->setFocus();
      w->update();
    });
  };
  open_windows()[id] = weak;
  view->prepare(reveal);
  QTimer::singleShot(SHOW_WITHIN_MS, view, reveal);
}

void register_test_commands() {
#ifdef QUARLOX_TEST_BUILD
  // Stands in for the preview card's Draw and the History page's draw actions.
  instance::register_test_command("annotate", [](const std::string& argument) {
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), id);
    if (error != std::errc() || end != argument.data() + argument.size()) {
      paths::log(fmt::format("annotate needs a capture id, not {}", argument));
      return;
    }
    open(id);
  });
  instance::register_test_command("annotate-hold", [](const std::string&) { hold_burns(true); });
  instance::register_test_command("annotate-release", [](const std::string&) { hold_burns(false); });
#endif
}

}  // namespace annotate
