// What the X server tells about a read of the app's clipboard beyond the
// request itself: whether a person pressed a key or a mouse button on the
// display meanwhile (XInput2 raw events on the root window, which need no
// grab and are heard only while asked for), which program asks and whether
// it holds the input focus, and whether its window still exists. A program
// that disconnects loses its windows, and the server hands its client id, and
// even the same window ids, to the next program that connects: only a
// window's DestroyNotify tells the two apart.
#pragma once
#include <cstdint>
#include <optional>

namespace readers {

// The program asking for the data request being served.
struct Reader {
  uint32_t client = 0;   // its resource-id base
  uint32_t window = 0;   // the requestor window
  bool focused = false;  // the program holds the input focus
};

// Starts (true) or stops hearing presses; either way the windows followed so
// far are let go. UI thread; does nothing off X11.
void listen(bool on);

// The key and button presses heard since listening began (wheel turns are not
// presses); none when not listening or when the server cannot send them.
std::optional<uint64_t> presses();

// Inside the clipboard item's data call for a request that clipboard_server
// answers: the program asking. None otherwise.
std::optional<Reader> current();

// Hears when `window` is destroyed from now on; false when it is gone already.
bool follow(uint32_t window);
// The window is not followed, or was destroyed since `follow`.
bool gone(uint32_t window);

}  // namespace readers
