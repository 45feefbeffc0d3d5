// Posting steps to the UI thread.
#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>

namespace base {

// Runs `step` on the thread of `context` (the UI thread for a widget or the
// application) once the current event has been handled. Dropped when the
// context is gone.
inline void post(QObject* context, std::function<void()> step) {
  if (!context) return;
  QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

// Runs `step` on the UI thread; dropped when there is no application.
inline void post_ui(std::function<void()> step) { post(QCoreApplication::instance(), std::move(step)); }

inline bool on_ui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace base
