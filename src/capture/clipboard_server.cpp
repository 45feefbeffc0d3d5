#include "capture/clipboard_server.h"

#include <QAbstractNativeEventFilter>
#include <atomic>
#include <QByteArray>
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "base/thread.h"
#include "base/ui.h"
#include "services/log.h"
#include "services/x11.h"

namespace clipboard_server {

namespace imp {

size_t chunk_limit(uint32_t max_request_units) {
  // A sixteenth of the largest request, as xclip serves: 1 MiB on a server
  // that takes 16 MiB requests (4194303 units of four bytes). A 43 MB picture
  // went as fast as xclip's in 1 MiB chunks and took a quarter longer in
  // 4 MiB ones, and a huge request holds the server (and every other
  // client's requests) while it is copied. The protocol guarantees at least
  // 4096 units.
  return std::max<size_t>(max_request_units / 4, 4096);
}

bool at_once(size_t available, bool complete, size_t limit) { return complete && available <= limit; }

std::optional<Chunk> next_chunk(Transfer& t, size_t available, bool complete) {
  if (t.ended) return std::nullopt;
  // While bytes are still coming, only whole chunks go: each chunk costs the
  // requestor a round of events, and a busy machine makes that dear.
  if (t.offset < available && (complete || available - t.offset >= t.limit)) {
    const Chunk c{t.offset, std::min(t.limit, available - t.offset)};
    t.offset += c.length;
    return c;
  }
  if (!complete) return std::nullopt;
  t.ended = true;
  return Chunk{t.offset, 0};
}

std::vector<uint32_t> answer_pairs(std::vector<uint32_t> pairs, std::span<const uint32_t> served) {
  pairs.resize(pairs.size() / 2 * 2);
  for (size_t i = 0; i < pairs.size(); i += 2)
    if (std::find(served.begin(), served.end(), pairs[i]) == served.end()) pairs[i + 1] = XCB_ATOM_NONE;
  return pairs;
}

}  // namespace imp

namespace {

// A requestor that stops taking chunks for this long is given up.
constexpr std::chrono::seconds STALL_LIMIT{5};
// How long the quit lets Qt hear that another client took a selection over.
constexpr std::chrono::milliseconds LOSS_WAIT{500};

struct Atoms {
  uint32_t clipboard = 0;
  uint32_t png = 0;
  uint32_t incr = 0;
  uint32_t multiple = 0;
  uint32_t atom_pair = 0;
  uint32_t manager = 0;  // CLIPBOARD_MANAGER
  uint32_t save_targets = 0;
  uint32_t kept = 0;  // where the manager answers the app's ask
  uint32_t targets = 0;
  uint32_t timestamp = 0;
};

// Bytes that are all there: a paste's answer from the item's data call. No
// bytes refuse the paste.
class Fixed : public Stream {
 public:
  explicit Fixed(QByteArray bytes) : bytes_(std::move(bytes)) {}
  Now now() override { return {bytes_.constData(), static_cast<size_t>(bytes_.size()), true, !bytes_.isEmpty()}; }

 private:
  QByteArray bytes_;
};

// One property of an answer: the picture's bytes (format 8, as INCR when
// they are large), or a few 32-bit values.
struct Part {
  uint32_t property = 0;
  std::shared_ptr<Stream> bytes;
  QByteArray values;  // format 32 only
  uint32_t type = 0;  // none: the request's target
  uint8_t format = 8;
};

struct Job {
  Request request;
  // A plain request: one part, whose empty bytes refuse it. A MULTIPLE one:
  // the parts served, then `pairs` written back to the request's property.
  std::vector<Part> parts;
  std::optional<std::vector<uint32_t>> pairs;
};

// One INCR transfer under way.
struct Active {
  Request request;
  std::shared_ptr<Stream> bytes;
  imp::Transfer transfer;
  Clock::time_point deadline;
  // The requestor took every byte there is so far: the next chunk goes as
  // soon as more are made, with no time limit meanwhile.
  bool waiting = false;
};

// Made once and never freed: the serving thread outlives main.
struct Server {
  xcb_connection_t* connection = nullptr;  // the serving thread's own
  Atoms atoms;
  size_t limit = 0;
  int wake = -1;
  std::mutex mutex;
  std::deque<Job> jobs;
  std::atomic<bool> broken{false};
  // UI thread:
  std::optional<Request> current;
  // The last request of each requestor window in the last minute, and the
  // last request of all.
  std::map<uint32_t, Clock::time_point> asked_by;
  Clock::time_point asked{};
  // The window that hears, through XFixes, who took the clipboard when; and
  // the last owner with the time it took the clipboard at.
  uint32_t watcher = 0;
  uint8_t xfixes_event = 0;
  uint32_t owner = 0;
  uint32_t owned_at = 0;
  uint32_t asker = 0;   // the window the manager answers the app's ask at
  bool asking = false;  // an ask of the manager is unanswered
  Clock::time_point asked_at;
  QPointer<QEventLoop> waiting;  // the quit's wait for the answer
};

Server* server = nullptr;

void notify(xcb_connection_t* c, const Atoms& atoms, const Request& r, uint32_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r.time;
  n.requestor = r.requestor;
  n.selection = atoms.clipboard;
  n.target = r.target;
  n.property = property;
  xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

void watch_window(xcb_connection_t* c, uint32_t window, uint32_t mask) {
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
}

void write_bytes(xcb_connection_t* c, const Request& r, uint32_t type, const char* data, size_t length) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, type, 8, static_cast<uint32_t>(length), data);
}

// Writes one part: all of it when it is there and fits one request, else
// the INCR header, after which the requestor's deletes pull the chunks as
// the bytes come. False (nothing written) when the bytes could not be made.
bool put(Server& s, const Request& r, std::shared_ptr<Stream> bytes, std::vector<Active>& active) {
  xcb_connection_t* c = s.connection;
  const Stream::Now now = bytes->now();
  if (now.ended && !now.whole) return false;
  if (imp::at_once(now.length, now.ended, s.limit)) {
    write_bytes(c, r, r.target, now.data, now.length);
    return true;
  }
  // A transfer to the same place replaces one still under way.
  std::erase_if(
      active, [&](const Active& a) { return a.request.requestor == r.requestor && a.request.property == r.property; });
  watch_window(c, r.requestor, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  // The INCR value is a lower bound of the size: what is there so far.
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(now.length, UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, s.atoms.incr, 32, 1, &size);
  active.push_back({r, std::move(bytes), imp::Transfer{s.limit}, Clock::now() + STALL_LIMIT});
  return true;
}

// Answers a new request, then tells the requestor where the answer is.
void begin(Server& s, Job job, std::vector<Active>& active) {
  xcb_connection_t* c = s.connection;
  const Request& r = job.request;
  if (!job.pairs) {
    const bool served = !job.parts.empty() && put(s, r, std::move(job.parts.front().bytes), active);
    notify(c, s.atoms, r, served ? r.property : uint32_t{XCB_ATOM_NONE});
    return;
  }
  for (Part& part : job.parts) {
    Request at = r;
    at.property = part.property;
    at.target = part.type ? part.type : s.atoms.png;
    if (part.format == 32) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, part.property, at.target, 32,
                          static_cast<uint32_t>(part.values.size() / 4), part.values.constData());
      continue;
    }
    if (put(s, at, std::move(part.bytes), active)) continue;
    for (size_t i = 0; i + 1 < job.pairs->size(); i += 2)
      if ((*job.pairs)[i + 1] == part.property) (*job.pairs)[i + 1] = XCB_ATOM_NONE;
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, s.atoms.atom_pair, 32,
                      static_cast<uint32_t>(job.pairs->size()), job.pairs->data());
  notify(c, s.atoms, r, r.property);
}

void end(xcb_connection_t* c, std::vector<Active>& active, size_t i, bool window_alive) {
  const uint32_t window = active[i].request.requestor;
  active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
  const bool still_watched =
      std::any_of(active.begin(), active.end(), [&](const Active& a) { return a.request.requestor == window; });
  if (window_alive && !still_watched) watch_window(c, window, 0);
}

// Writes the next chunk of a transfer whose requestor has taken the last
// one, when there is one; true once the transfer is over (ended, or its bytes
// could not be made, which leaves the requestor to give up on it).
bool advance(Server& s, Active& a) {
  const Stream::Now now = a.bytes->now();
  if (now.ended && !now.whole) return true;
  auto chunk = imp::next_chunk(a.transfer, now.length, now.ended);
  a.waiting = !chunk;
  if (chunk) {
    write_bytes(s.connection, a.request, a.request.target, now.data + chunk->offset, chunk->length);
    a.deadline = Clock::now() + STALL_LIMIT;
  } else {
    a.deadline = Clock::time_point::max();
  }
  return a.transfer.ended;
}

void handle(Server& s, xcb_generic_event_t* e, std::vector<Active>& active) {
  xcb_connection_t* c = s.connection;
  const uint8_t type = e->response_type & 0x7f;
  auto drop_window = [&](uint32_t window) {
    for (size_t i = active.size(); i-- > 0;)
      if (active[i].request.requestor == window) end(c, active, i, false);
  };
  if (type == 0) {  // an error: the requestor's window went away mid-transfer
    drop_window(reinterpret_cast<xcb_generic_error_t*>(e)->resource_id);
  } else if (type == XCB_DESTROY_NOTIFY) {
    drop_window(reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window);
  } else if (type == XCB_PROPERTY_NOTIFY) {
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
    if (p->state != XCB_PROPERTY_DELETE) return;
    for (size_t i = 0; i < active.size(); ++i) {
      Active& a = active[i];
      if (a.request.requestor != p->window || a.request.property != p->atom) continue;
      if (advance(s, a)) end(c, active, i, true);
      return;
    }
  }
}

void serve(Server& s) {
  std::vector<Active> active;
  pollfd fds[2] = {{xcb_get_file_descriptor(s.connection), POLLIN, 0}, {s.wake, POLLIN, 0}};
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(s.mutex);
      jobs.swap(s.jobs);
    }
    for (Job& job : jobs) begin(s, std::move(job), active);
    // Transfers that had taken every byte there was: more may have come.
    for (size_t i = active.size(); i-- > 0;)
      if (active[i].waiting && advance(s, active[i])) end(s.connection, active, i, true);
    while (xcb_generic_event_t* e = xcb_poll_for_event(s.connection)) {
      handle(s, e, active);
      std::free(e);
    }
    const auto now = Clock::now();
    for (size_t i = active.size(); i-- > 0;)
      if (active[i].deadline <= now) end(s.connection, active, i, true);
    xcb_flush(s.connection);
    if (xcb_connection_has_error(s.connection)) {
      s.broken = true;
      paths::log("the clipboard lost its X connection; Qt serves pastes from now on");
      return;
    }
    // Writing a chunk may have read events off the socket: poll would not see them.
    if (xcb_generic_event_t* e = xcb_poll_for_queued_event(s.connection)) {
      handle(s, e, active);
      std::free(e);
      continue;
    }
    int timeout = -1;
    if (!active.empty()) {
      auto first = std::min_element(active.begin(), active.end(),
                                    [](const Active& a, const Active& b) { return a.deadline < b.deadline; });
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline - now);
      timeout = first->deadline == Clock::time_point::max()
                    ? -1
                    : static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
    }
    (void)poll(fds, 2, timeout);
    uint64_t count = 0;
    (void)!read(s.wake, &count, sizeof count);
  }
}

// Hands a job to the serving thread.
void queue_job(Server& s, Job job) {
  {
    std::lock_guard lock(s.mutex);
    s.jobs.push_back(std::move(job));
  }
  const uint64_t one = 1;
  (void)!write(s.wake, &one, sizeof one);
}

// The picture for `r`, asked of the clipboard item inside a data call that
// knows the request.
QByteArray picture_for(Server& s, const QMimeData& item, const Request& r) {
  s.current = r;
  QByteArray bytes = item.data(QStringLiteral("image/png"));
  s.current.reset();
  return bytes;
}

// The (target, property) pairs a MULTIPLE request left on its window; none
// when they cannot be read.
std::optional<std::vector<uint32_t>> read_pairs(xcb_connection_t* c, uint32_t window, uint32_t property) {
  auto reply = x11::reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  if (!reply || reply->format != 32) return std::nullopt;
  const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(atoms, atoms + xcb_get_property_value_length(reply.get()) / 4);
}

// The targets of a picture on the clipboard, in the order GTK lists its own:
// TIMESTAMP first. xfce4-clipman keeps a copy of every target but TARGETS and
// MULTIPLE whenever the clipboard changes hands, and when the owner goes it
// offers all of them but the first one it fetched; with image/png first
// that was the picture, and it offered nothing a paste could use.
std::array<uint32_t, 5> picture_targets(const Atoms& atoms) {
  return {atoms.timestamp, atoms.targets, atoms.multiple, atoms.png, atoms.save_targets};
}

// The answers that are a few 32-bit values: TARGETS (atoms) and TIMESTAMP
// (the time the clipboard was taken at, as an INTEGER); none when there is
// no such answer for `target`. A request asked alone and a MULTIPLE pair
// both take their answer from here.
std::optional<Part> values_for(const Server& s, uint32_t target, uint32_t owner, uint32_t property) {
  QByteArray bytes;
  uint32_t type = 0;
  if (target == s.atoms.targets) {
    const auto targets = picture_targets(s.atoms);
    bytes = QByteArray(reinterpret_cast<const char*>(targets.data()), qsizetype(sizeof targets));
    type = XCB_ATOM_ATOM;
  } else if (target == s.atoms.timestamp && s.owned_at && owner == s.owner) {
    bytes = QByteArray(reinterpret_cast<const char*>(&s.owned_at), qsizetype(sizeof s.owned_at));
    type = XCB_ATOM_INTEGER;
  } else {
    return std::nullopt;
  }
  return Part{property, nullptr, std::move(bytes), type, 32};
}

// Writes such an answer from the UI thread's connection and tells the requestor.
void answer_values(const Atoms& atoms, const Request& r, const Part& part) {
  xcb_connection_t* c = x11::connection();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, part.type, 32,
                      static_cast<uint32_t>(part.values.size() / 4), part.values.constData());
  notify(c, atoms, r, r.property);
  xcb_flush(c);
}

// Who took the clipboard, and when: the time a TIMESTAMP request asks for.
// Heard on the UI connection, so it comes before any request to that owner.
bool heard_owner(Server& s, const xcb_generic_event_t* e) {
  if (!s.watcher || (e->response_type & 0x7f) != s.xfixes_event) return false;
  const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(e);
  if (n->window != s.watcher) return false;
  if (n->selection == s.atoms.clipboard && n->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
    s.owner = n->owner;
    s.owned_at = n->selection_timestamp;
  }
  return true;
}

constexpr std::chrono::minutes ASKED_KEPT{1};

// Notes a request for the clipboard's data, whoever serves it.
void heard_request(Server& s, uint32_t requestor) {
  const Clock::time_point now = Clock::now();
  std::erase_if(s.asked_by, [&](const auto& entry) { return now - entry.second > ASKED_KEPT; });
  s.asked_by[requestor] = now;
  s.asked = now;
}

// The manager's answer to the app's ask to keep the clipboard.
void kept(Server& s, const xcb_selection_notify_event_t& n) {
  if (!s.asking) return;
  s.asking = false;
  paths::log(n.property != XCB_ATOM_NONE ? "the clipboard manager kept a copy of the clipboard"
                                         : "the clipboard manager refused to keep a copy of the clipboard");
  if (s.waiting) s.waiting->quit();
}

// Takes image/png and MULTIPLE requests for the clipboard the app owns, and
// the manager's answer to the app's ask; everything else goes on to Qt.
class Filter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* e = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = e->response_type & 0x7f;
    Server& s = *server;
    if (heard_owner(s, e)) return true;
    if (kind == XCB_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (!s.asker || n->requestor != s.asker || n->selection != s.atoms.manager) return false;
      kept(s, *n);
      return true;
    }
    if (kind != XCB_SELECTION_REQUEST) return false;
    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
    if (req->selection == s.atoms.clipboard) heard_request(s, req->requestor);
    const bool multiple = req->target == s.atoms.multiple && req->property != XCB_ATOM_NONE;
    const bool values = req->target == s.atoms.targets || req->target == s.atoms.timestamp;
    if (s.broken || req->selection != s.atoms.clipboard || (req->target != s.atoms.png && !multiple && !values))
      return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->ownsClipboard()) return false;
    const QMimeData* item = clipboard->mimeData(QClipboard::Clipboard);
    if (!item || !item->hasFormat(QStringLiteral("image/png"))) return false;
    // An obsolete requestor names no property: the target stands for it.
    const Request r{req->requestor, req->property ? req->property : req->target, req->target, req->time, Clock::now()};
    if (values) {
      // A TIMESTAMP whose time is not known goes on to Qt.
      const std::optional<Part> part = values_for(s, r.target, req->owner, r.property);
      if (!part) return false;
      answer_values(s.atoms, r, *part);
      return true;
    }
    Job job{r, {}, std::nullopt};
    // Our own pictures are served from their stream, made or not; other
    // items (the paste queue's) are asked for their bytes in their data
    // call, which sees each paste.
    auto* streamed = dynamic_cast<const Streamed*>(item);
    auto bytes_for = [&](const Request& at) -> std::shared_ptr<Stream> {
      if (streamed) return streamed->stream();
      return std::make_shared<Fixed>(picture_for(s, *item, at));
    };
    if (!multiple) {
      job.parts.push_back({r.property, bytes_for(r), {}});
    } else {
      auto pairs = read_pairs(x11::connection(), r.requestor, r.property);
      if (!pairs) return false;
      // Each pair is answered as its target asked alone would be.
      const uint32_t served[] = {s.atoms.png, s.atoms.targets, s.atoms.timestamp};
      job.pairs = imp::answer_pairs(std::move(*pairs), served);
      for (size_t i = 0; i < job.pairs->size(); i += 2) {
        const uint32_t target = (*job.pairs)[i];
        uint32_t& property = (*job.pairs)[i + 1];
        if (property == XCB_ATOM_NONE) continue;
        if (target != s.atoms.png) {
          if (std::optional<Part> part = values_for(s, target, req->owner, property))
            job.parts.push_back(std::move(*part));
          else property = XCB_ATOM_NONE;
          continue;
        }
        job.parts.push_back({property, bytes_for({r.requestor, property, s.atoms.png, r.time, r.at}), {}});
      }
    }
    queue_job(s, std::move(job));
    return true;
  }
};

// Keeps the clipboard's copy with the manager before the app goes: nothing
// serves it after that.
void keep_at_quit() {
  if (!server) return;
  keep_with_manager();
  if (!server->asking) return;
  QEventLoop loop;
  server->waiting = &loop;
  QTimer::singleShot(KEEP_WAIT, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (server->asking) {
    server->asking = false;
    paths::log(fmt::format("the clipboard manager did not answer within {}s", KEEP_WAIT.count()));
  }
}

// Whether a window of this client owns `selection` on the X server.
bool held_here(xcb_connection_t* c, uint32_t selection) {
  auto owner = x11::reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  const xcb_setup_t* setup = xcb_get_setup(c);
  return owner && owner->owner != XCB_NONE && (owner->owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Lets go of the selections the app still owns once the manager had its
// chance. Qt's clipboard, when it is destroyed still owning one, asks the
// manager again and waits up to 5 s for it: a quit would wait for a silent
// manager twice. A selection another client has taken (the manager that
// kept the copy) is not touched: Qt only has to see that it lost it.
void let_go() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  xcb_connection_t* c = x11::connection();
  if (!clipboard || !c) return;
  auto owns = [clipboard](QClipboard::Mode mode) {
    return mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
  };
  const std::pair<QClipboard::Mode, uint32_t> selections[] = {{QClipboard::Clipboard, x11::atom(c, "CLIPBOARD")},
                                                              {QClipboard::Selection, XCB_ATOM_PRIMARY}};
  for (const auto& [mode, selection] : selections)
    if (owns(mode) && held_here(c, selection)) clipboard->clear(mode);
  // The news of a selection taken over may still be on its way to Qt.
  const auto deadline = Clock::now() + LOSS_WAIT;
  while ((owns(QClipboard::Clipboard) || owns(QClipboard::Selection)) && Clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}

// Asks XFixes to tell the UI connection, at a window of its own, each time
// the clipboard changes hands. Without XFixes a TIMESTAMP is left to Qt.
void watch_owners(Server& s, xcb_connection_t* ui) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(ui, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  auto version = x11::reply(xcb_xfixes_query_version_reply(ui, xcb_xfixes_query_version(ui, 1, 0), nullptr));
  if (!version) return;
  s.watcher = xcb_generate_id(ui);
  xcb_create_window(ui, XCB_COPY_FROM_PARENT, s.watcher, xcb_setup_roots_iterator(xcb_get_setup(ui)).data->root, -1, -1,
                    1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  s.xfixes_event = static_cast<uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  xcb_xfixes_select_selection_input(ui, s.watcher, s.atoms.clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  xcb_flush(ui);
}

}  // namespace

void install() {
  if (server || !base::on_ui_thread()) return;
  xcb_connection_t* ui = x11::connection();
  if (!ui) return;
  xcb_connection_t* own = xcb_connect(nullptr, nullptr);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (xcb_connection_has_error(own) || wake < 0) {
    xcb_disconnect(own);
    if (wake >= 0) close(wake);
    paths::log("the clipboard could not open its own X connection; Qt serves pastes");
    server = new Server();
    server->broken = true;
    return;
  }
  auto* s = new Server();
  s->connection = own;
  s->wake = wake;
  s->atoms = {x11::atom(ui, "CLIPBOARD"),    x11::atom(ui, "image/png"),    x11::atom(ui, "INCR"),
              x11::atom(ui, "MULTIPLE"),     x11::atom(ui, "ATOM_PAIR"),    x11::atom(ui, "CLIPBOARD_MANAGER"),
              x11::atom(ui, "SAVE_TARGETS"), x11::atom(ui, "QUARLOX_KEPT"), x11::atom(ui, "TARGETS"),
              x11::atom(ui, "TIMESTAMP")};
  s->limit = imp::chunk_limit(xcb_get_maximum_request_length(own));
  watch_owners(*s, ui);
  server = s;
  if (auto started = base::spawn_detached("clip-serve", [s] { serve(*s); }); !started) {
    s->broken = true;
    paths::log(fmt::format("the clipboard could not start its server: {:#}", started.error()));
    return;
  }
  QCoreApplication::instance()->installNativeEventFilter(new Filter());
}

void more() {
  if (!server || server->wake < 0) return;
  const uint64_t one = 1;
  (void)!write(server->wake, &one, sizeof one);
}

std::optional<Request> current() {
  if (!server || !base::on_ui_thread()) return std::nullopt;
  return server->current;
}

Clock::time_point asked_at(std::optional<uint32_t> requestor) {
  if (!server || !base::on_ui_thread()) return {};
  if (!requestor) return server->asked;
  auto found = server->asked_by.find(*requestor);
  return found == server->asked_by.end() ? Clock::time_point{} : found->second;
}

void keep_with_manager() {
  xcb_connection_t* c = x11::connection();
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!server || server->broken || !c || !base::on_ui_thread() || !clipboard || !clipboard->ownsClipboard()) return;
  Server& s = *server;
  // A manager that never answered is asked again.
  if (s.asking && Clock::now() - s.asked_at < KEEP_WAIT) return;
  auto owner = x11::reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, s.atoms.manager), nullptr));
  if (!owner || owner->owner == XCB_NONE) return;
  if (!s.asker) {
    s.asker = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, s.asker, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, -1, -1,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  xcb_convert_selection(c, s.asker, s.atoms.manager, s.atoms.save_targets, s.atoms.kept, XCB_CURRENT_TIME);
  xcb_flush(c);
  s.asking = true;
  s.asked_at = Clock::now();
  paths::log("asked the clipboard manager to keep a copy of the clipboard");
}

void hand_over_at_quit() {
  if (!base::on_ui_thread() || !QCoreApplication::instance()) return;
  keep_at_quit();
  let_go();
}

}  // namespace clipboard_server
