// The header row the main window and the drawing window put at their top,
// and the app's mark it shows, drawn at the window's pixel density.
#pragma once
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

namespace kit {

// The emblem for a window at `scale` device pixels per point: an image of
// max(round(16 x scale), 1) px, kept in a one-slot cache. None when no image
// could be made.
std::optional<QImage> mark(double scale);

// The window's header row, 36 px: a drag part with the mark and the title,
// then `trailing`, then a drag spacer. Dragging either drag area moves the
// window.
QWidget* title_bar(const QString& title, QWidget* trailing, double scale, QWidget* parent = nullptr);

}  // namespace kit
