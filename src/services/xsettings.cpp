#include "services/xsettings.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

#include "services/x11.h"

namespace xsettings {

std::optional<std::vector<uint8_t>> property() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11::connection();
  if (!c) return std::nullopt;
  const xcb_atom_t selection = x11::atom(c, "_XSETTINGS_S0"), settings = x11::atom(c, "_XSETTINGS_SETTINGS");
  if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE) return std::nullopt;
  const auto owner = x11::reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  const xcb_window_t window = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  // At most 256 KiB: the manager is another client and its property is outside input.
  const auto prop = x11::reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, settings, XCB_GET_PROPERTY_TYPE_ANY, 0, 65536), nullptr));
  if (!prop) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(prop.get()));
  return std::vector<uint8_t>(data, data + xcb_get_property_value_length(prop.get()));
#else
  return std::nullopt;
#endif
}

}  // namespace xsettings
