/*
 * Fetches the settings manager's property from the X server and looks up single values in its
 * bytes. property() copies the raw block; integer() and text() each walk it from the start through
 * find, which checks every step against the block's size, then decode the value in the byte order
 * the block declares.
 */
#include "services/xsettings.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

#include "services/x11.h"

namespace xsettings {

namespace {
// Reads four bytes without a bounds check; callers make sure that at + 4 lies within the block.
uint32_t read32(const std::vector<uint8_t>& b, size_t at, bool msb) {
  return msb ? (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3]
             : (uint32_t(b[at + 3]) << 24) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 1]) << 8) | b[at];
}
uint16_t read16(const std::vector<uint8_t>& b, size_t at, bool msb) {
  return msb ? uint16_t((b[at] << 8) | b[at + 1]) : uint16_t((b[at + 1] << 8) | b[at]);
}
// Rounds up to a multiple of 4, as names and strings are padded: 13 becomes 16, and 16 stays 16.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

namespace {

// Where the value of the setting `name` starts in the property, with its
// type (0 integer, 1 string, 2 colour); none when it is not there or the
// property breaks off before it.
struct Found {
  uint8_t type;
  size_t at;
  bool msb;
};
std::optional<Found> find(const std::vector<uint8_t>& b, std::string_view name) {
  // The header takes 12 bytes: the byte order, three unused bytes, a serial and the number of
  // settings at offset 8.
  if (b.size() < 12) return std::nullopt;
  const bool msb = b[0] != 0;
  const uint32_t count = read32(b, 8, msb);
  size_t at = 12;
  // The count comes from the property, but a pass either returns or moves on by at least 12 bytes,
  // so an inflated count ends at the block's end.
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > b.size()) return std::nullopt;
    const uint8_t type = b[at];
    const size_t name_len = read16(b, at + 2, msb);
    at += 4;
    if (at + pad4(name_len) + 4 > b.size()) return std::nullopt;
    const std::string_view this_name(reinterpret_cast<const char*>(&b[at]), name_len);
    // For "Net/ThemeName", 13 bytes long, this skips 16 + 4 = 20 bytes to reach the value.
    at += pad4(name_len) + 4;  // the name and the last-change serial
    size_t size = 0;
    switch (type) {
      case 0: size = 4; break;  // integer
      case 1: {                 // string
        if (at + 4 > b.size()) return std::nullopt;
        const size_t len = read32(b, at, msb);
        // Checked before padding, so a huge length cannot wrap round in the sums below.
        if (len > b.size()) return std::nullopt;
        size = 4 + pad4(len);
        break;
      }
      case 2: size = 8; break;  // colour
      // An unknown type has no known size, so the settings after it cannot be located either.
      default: return std::nullopt;
    }
    // The value must fit before a match is returned, which lets integer() and text() read at the
    // offset directly.
    if (at + size > b.size()) return std::nullopt;
    if (this_name == name) return Found{type, at, msb};
    at += size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> integer(const std::vector<uint8_t>& b, std::string_view name) {
  const auto f = find(b, name);
  if (!f || f->type != 0) return std::nullopt;
  return int32_t(read32(b, f->at, f->msb));
}

std::optional<std::string> text(const std::vector<uint8_t>& b, std::string_view name) {
  const auto f = find(b, name);
  if (!f || f->type != 1) return std::nullopt;
  const size_t len = read32(b, f->at, f->msb);
  if (f->at + 4 + len > b.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&b[f->at + 4]), len);
}

// The manager is found as the owner of the screen's selection, and the settings hang on that
// window. A window without the property yields an empty vector, which find rejects as shorter than
// a header.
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
  const auto prop = x11::reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, settings, XCB_GET_PROPERTY_TYPE_ANY, 0, 65536), nullptr));
  if (!prop) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(prop.get()));
  return std::vector<uint8_t>(data, data + xcb_get_property_value_length(prop.get()));
#else
  return std::nullopt;
#endif
}

}  // namespace xsettings
