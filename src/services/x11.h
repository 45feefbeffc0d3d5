// The X server connection Qt opened, and atoms by name.
#pragma once
#include <cstdint>
#include <string_view>

struct xcb_connection_t;

namespace x11 {

// None on another Qt platform, or before the application exists.
xcb_connection_t* connection();

// The atom named `name`, or 0 (XCB_ATOM_NONE) when the server gives none;
// with `only_if_exists` the server makes no new atom.
uint32_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

}  // namespace x11
