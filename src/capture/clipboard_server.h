// Serves pastes of the app's clipboard picture below QClipboard: an image/png
// request for the CLIPBOARD selection the app owns is taken from the X events
// before Qt sees it, its bytes come from the picture's stream as they are
// made (or, for items without one, from the item's own data call, so the item
// still sees each paste), and a "clip-serve" thread with an X connection of
// its own writes them to the requestor, in INCR chunks of at most a
// sixteenth of the largest request the server takes (as xclip does). The UI thread never
// writes picture bytes to the socket, so it keeps answering input during a
// big paste. TARGETS is answered here for a picture (TIMESTAMP listed first,
// for xfce4-clipman's sake), and TIMESTAMP with the time the clipboard was
// taken at, which XFixes tells. A MULTIPLE request (how a clipboard manager
// takes its copy) is answered here too, each pair as its target asked alone
// is: image/png served the same way, TARGETS and TIMESTAMP as above, and the
// rest refused. Every other target (text) is left to Qt.
//
// What the app copied lives only as long as the app: a clipboard manager
// keeps it after that only when it is asked to (the freedesktop hand-over:
// convert the CLIPBOARD_MANAGER selection to SAVE_TARGETS, after which the
// manager asks for TARGETS and MULTIPLE and takes the clipboard over).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <QByteArray>
#include <optional>
#include <span>
#include <vector>

namespace clipboard_server {

using Clock = std::chrono::steady_clock;

// A data request taken from the X events.
struct Request {
  uint32_t requestor = 0;  // the requestor's window
  uint32_t property = 0;   // where it wants the data
  uint32_t target = 0;
  uint32_t time = 0;     // the X time the requestor gave
  Clock::time_point at;  // when the app saw it
};

// The bytes of a clipboard item, which may still be being made: their maker
// adds them in order, and the serving thread reads them as they come.
class Stream {
 public:
  virtual ~Stream() = default;
  struct Now {
    const char* data = nullptr;  // the first `length` bytes: they stay where they are while the stream lives
    size_t length = 0;
    bool ended = false;  // no more bytes come
    bool whole = false;  // it ended with all of them; an end without them refuses the paste
  };
  // What is there now, without waiting. Any thread.
  virtual Now now() = 0;
};

// Tells the serving thread that a stream has more bytes or has ended; the
// maker calls it after each step. Any thread.
void more();

// A clipboard item whose picture is served from a stream: a request is
// answered at once, the bytes going out as they are made (a transfer in
// INCR chunks while they are not all there), so a paste never waits for the
// whole picture, nor is it refused because the picture is still being made.
class Streamed {
 public:
  virtual ~Streamed() = default;
  virtual std::shared_ptr<Stream> stream() const = 0;
};

// Installs the event filter and starts the serving thread; once, UI thread.
// Does nothing off X11.
void install();

// Inside the clipboard item's data call for a request this module answers
// (an image/png request or an image/png pair of a MULTIPLE one): that
// request, with the pair's property. None otherwise.
std::optional<Request> current();

// When the window `requestor` (or any requestor, without one) last asked for
// the data of the CLIPBOARD selection, for any target: one paste may ask many
// times. The clock's start when it never asked (a window's last request is
// kept for a minute). UI thread.
Clock::time_point asked_at(std::optional<uint32_t> requestor);

// Asks the clipboard manager, when one runs and the app owns the clipboard,
// to keep a copy of what the clipboard holds; the manager's requests are
// served by the event loop as it goes on. An ask still unanswered is not
// repeated. UI thread.
void keep_with_manager();
inline constexpr std::chrono::seconds KEEP_WAIT{2};

// The quit's hand-over, once the event loop has stopped and before the app
// is torn down: asks the manager (when the app owns the clipboard), waits,
// events going on, until it answers or KEEP_WAIT passes, then lets go of the
// selections the app still owns, so that Qt's own teardown has nothing left
// to hand on and does not ask the manager a second time. UI thread.
void hand_over_at_quit();

namespace imp {

// How many picture bytes one chunk carries, given the server's maximum
// request length in 4-byte units: a sixteenth of the largest request.
size_t chunk_limit(uint32_t max_request_units);

// The steps of one transfer: a single property when the bytes are all there
// and fit one request, else an INCR header followed by chunks of at most
// `limit` bytes as the bytes come, and an empty chunk that ends it.
bool at_once(size_t available, bool complete, size_t limit);
struct Transfer {
  size_t limit = 0;
  size_t offset = 0;   // bytes written so far
  bool ended = false;  // the empty closing chunk has been written
};
// The next chunk to write, as [offset, offset + length), after the requestor
// deleted the property, of the `available` bytes there are now (`complete`:
// that is all of them): the bytes from where the last chunk ended (a whole
// chunk while more are coming), the empty closing chunk once every byte is
// written, or none while less than a chunk is waiting and more are coming,
// or after the closing chunk.
struct Chunk {
  size_t offset = 0;
  size_t length = 0;
};
std::optional<Chunk> next_chunk(Transfer& t, size_t available, bool complete);

// A MULTIPLE request's (target, property) pairs as written back: each pair
// whose target is not one of `served`, or that names no property, gets
// property None, which refuses it; a last half pair is dropped.
std::vector<uint32_t> answer_pairs(std::vector<uint32_t> pairs, std::span<const uint32_t> served);

}  // namespace imp

}  // namespace clipboard_server
