/*
 * Finds a named element on screen and logs where it is: visible widgets are searched first, then
 * the finders that views have added are asked. Adding a finder works in each build, while the
 * search and the command need QUARLOX_TEST_BUILD. The list of finders is the state both halves
 * share, and nothing here removes an entry.
 */
#include "kit/probe.h"

#include <vector>

namespace probe {
namespace {
std::vector<std::function<Area(const QString&)>>& finders() {
  // Built on first use, so a finder added while another file's statics initialise still finds a
  // live list.
  static std::vector<std::function<Area(const QString&)>> list;
  return list;
}
}  // namespace

void add_area_finder(std::function<Area(const QString& id)> finder) { finders().push_back(std::move(finder)); }

#ifdef QUARLOX_TEST_BUILD
namespace {
Area find_area(const QString& id) {
  // Finders answer in the order they were added, and the first non-empty answer wins.
  for (auto& f : finders())
    if (Area p = f(id)) return p;
  return std::nullopt;
}
}  // namespace
#endif

}  // namespace probe

#ifdef QUARLOX_TEST_BUILD
#include <QApplication>
#include <QWidget>
#include <QScreen>
#include <QWindow>
#include <fmt/format.h>

#include "services/instance.h"
#include "services/log.h"

namespace probe {

namespace {

QWidget* find_visible(const QString& id) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (top->objectName() == id) return top;
    // The search goes through the whole tree, and a hidden widget with the same name is passed
    // over.
    for (QWidget* w : top->findChildren<QWidget*>(id))
      if (w->isVisible()) return w;
  }
  return nullptr;
}

// The widget's shown text: its "text" property, else its accessible name.
std::string shown_text(const QWidget* w) {
  const QVariant text = w->property("text");
  QString s = text.isValid() ? text.toString() : w->accessibleName();
  return s.toStdString();
}

}  // namespace

void register_test_commands() {
  instance::register_test_command("probe", [](const std::string& id) {
    QWidget* w = find_visible(QString::fromStdString(id));
    if (!w) {
      if (Area area = find_area(QString::fromStdString(id))) {
        const QRect r = area->first;
        paths::log(fmt::format("probe {}: {} {} {} {} | {}", id, r.x(), r.y(), r.width(), r.height(),
                               area->second.toStdString()));
        return;
      }
      paths::log(fmt::format("probe {}: not found", id));
      return;
    }
    // Widget geometry is in logical points; root pixels scale by the window's ratio.
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    const qreal ratio = w->window()->windowHandle() ? w->window()->windowHandle()->devicePixelRatio() : 1.0;
    const QWindow* handle = w->window()->windowHandle();
    const QPoint screen_origin = handle && handle->screen() ? handle->screen()->geometry().topLeft() : QPoint();
    // Only the distance from the screen's origin scales: at ratio 2, a point 100 right of a screen
    // starting at 1920 is logged as 1920 + 200 = 2120.
    const int x = screen_origin.x() + qRound((origin.x() - screen_origin.x()) * ratio);
    const int y = screen_origin.y() + qRound((origin.y() - screen_origin.y()) * ratio);
    paths::log(fmt::format("probe {}: {} {} {} {} | {}", id, x, y, qRound(w->width() * ratio),
                           qRound(w->height() * ratio), shown_text(w)));
  });
}

}  // namespace probe
#endif
