// Test builds: a read-only look at the app's visible widgets, so end-to-end
// tests can find a control by its element id and click where it really is.
#pragma once
#include <QRect>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

namespace probe {

// A painted part that is no widget of its own (a grid cell): its rectangle
// in root pixels and its text, when it is on screen.
using Area = std::optional<std::pair<QRect, QString>>;
// Lets a view answer for ids no widget carries; asked when no widget has the id.
void add_area_finder(std::function<Area(const QString& id)> finder);

#ifdef QUARLOX_TEST_BUILD
// Registers the "probe <id>" test command. It logs
// "probe <id>: <x> <y> <w> <h> | <text>" in root pixels for the first visible
// widget named <id> in a visible window, or "probe <id>: not found".
void register_test_commands();
#endif

}  // namespace probe
