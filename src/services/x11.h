// The X server connection Qt opened, and atoms by name.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

struct xcb_connection_t;

namespace x11 {

// Owns one reply or error the X library handed over, which is freed with free().
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r);
}

// None on another Qt platform, or before the application exists.
xcb_connection_t* connection();

// Whether a connection to the display named by DISPLAY opens; Qt's xcb
// platform aborts without one, so this is asked before it starts.
bool display_opens();

// The atom named `name`, or 0 (XCB_ATOM_NONE) when the server gives none;
// with `only_if_exists` the server makes no new atom.
uint32_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false);

}  // namespace x11
