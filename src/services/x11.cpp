/*
 * Reaches the X server through Qt's own connection, tests with a throwaway one whether the display
 * opens, and turns names into atoms by a blocking round trip.
 */
#include "services/x11.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace x11 {

xcb_connection_t* connection() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* native = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return native ? native->connection() : nullptr;
}

bool display_opens() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even on failure, so the error is queried and the object
  // disconnected either way.
  const bool opened = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return opened;
}

uint32_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
  const auto r =
      reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, only_if_exists, uint16_t(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace x11
