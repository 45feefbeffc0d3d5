#include "app/display_lost.h"

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "capture/output.h"
#include "services/log.h"

namespace display_lost {

namespace {

QtMessageHandler previous = nullptr;

// Qt's xcb platform says this, then ends the process at once with exit(),
// whose teardown of statics would pull the libraries out from under the
// "deliver" threads still writing and recording.
bool connection_broke(QtMsgType type, const QString& message) {
  return type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"));
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (!connection_broke(type, message)) {
    if (previous) previous(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    return;
  }
  paths::log(fmt::format("the X display went away ({}), so the app closes", message.toStdString()));
  output::finish_without_display();
  paths::log("closed, the display having gone away");
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void watch() { previous = qInstallMessageHandler(on_message); }

}  // namespace display_lost
