// Posting steps to the UI thread.
#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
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

// Set once the app has been asked to quit; never cleared.
inline std::atomic<bool>& quit_asked() {
  static std::atomic<bool> asked{false};
  return asked;
}
inline bool quitting() { return quit_asked().load(); }

// Ends the event loop with `status` at once, whatever windows are open. Qt's
// own quit() first asks every visible window to close and gives up when one
// refuses; this asks none, and windows that refuse a close from outside let
// it through once `quitting()` holds.
inline void quit_app(int status = 0) {
  quit_asked() = true;
  QCoreApplication::exit(status);
}

}  // namespace base
