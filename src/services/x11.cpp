#include "services/x11.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

namespace x11 {

xcb_connection_t* connection() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* native = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return native ? native->connection() : nullptr;
}

uint32_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, only_if_exists, uint16_t(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace x11
