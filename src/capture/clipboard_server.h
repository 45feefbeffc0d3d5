// Serves pastes of the app's clipboard picture below QClipboard: an image/png
// request for the CLIPBOARD selection the app owns is taken from the X events
// before Qt sees it, its bytes come from the clipboard item's own data (so the
// item still sees each paste), and a "clip-serve" thread with an X connection
// of its own writes them to the requestor, in INCR chunks of a sixteenth of
// the largest request the server takes (as xclip does). The UI thread never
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

// A clipboard item whose bytes may still be on their way. A request that
// comes first is answered once they are there, from a thread of its own,
// so the UI thread goes on meanwhile.
class Deferred {
 public:
  virtual ~Deferred() = default;
  // While the bytes are still being made: a call that waits for them a
  // bounded time (empty: refuse the request) and holds what it reads, so it
  // outlives the item. None once they are there.
  virtual std::function<QByteArray()> later() const = 0;
};

// Installs the event filter and starts the serving thread; once, UI thread.
// Does nothing off X11.
void install();

// Inside the clipboard item's data call for a request this module answers
// (an image/png request or an image/png pair of a MULTIPLE one): that
// request, with the pair's property. None otherwise.
std::optional<Request> current();

// Asks the clipboard manager, when one runs and the app owns the clipboard,
// to keep a copy of what the clipboard holds; the manager's requests are
// served by the event loop as it goes on. An ask still unanswered is not
// repeated. UI thread. At quit the app asks by itself and waits, events
// going on, until the manager answers or KEEP_WAIT passes.
void keep_with_manager();
inline constexpr std::chrono::seconds KEEP_WAIT{2};

namespace imp {

// How many picture bytes one chunk carries, given the server's maximum
// request length in 4-byte units: a sixteenth of the largest request.
size_t chunk_limit(uint32_t max_request_units);

// The steps of one transfer: a single property when the bytes fit one
// request, else an INCR header followed by chunks of at most `limit` bytes
// and an empty chunk that ends it.
struct Transfer {
  size_t size = 0;
  size_t limit = 0;
  size_t offset = 0;   // bytes written so far
  bool ended = false;  // the empty closing chunk has been written
  bool incremental() const { return size > limit; }
};
// The next chunk to write, as [offset, offset + length), after the requestor
// deleted the property; none once the closing chunk (length 0) was handed out.
struct Chunk {
  size_t offset = 0;
  size_t length = 0;
};
std::optional<Chunk> next_chunk(Transfer& t);

// A MULTIPLE request's (target, property) pairs as written back: each pair
// whose target is not one of `served`, or that names no property, gets
// property None, which refuses it; a last half pair is dropped.
std::vector<uint32_t> answer_pairs(std::vector<uint32_t> pairs, std::span<const uint32_t> served);

}  // namespace imp

}  // namespace clipboard_server
