#include "capture/clipboard_server.h"

#include <QAbstractNativeEventFilter>
#include <atomic>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "base/thread.h"
#include "base/ui.h"
#include "services/paths.h"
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

std::optional<Chunk> next_chunk(Transfer& t) {
  if (t.ended) return std::nullopt;
  if (t.offset >= t.size) {
    t.ended = true;
    return Chunk{t.size, 0};
  }
  const Chunk c{t.offset, std::min(t.limit, t.size - t.offset)};
  t.offset += c.length;
  return c;
}

}  // namespace imp

namespace {

// A requestor that stops taking chunks for this long is given up.
constexpr std::chrono::seconds STALL_LIMIT{5};

struct Atoms {
  uint32_t clipboard = 0;
  uint32_t png = 0;
  uint32_t incr = 0;
};

struct Job {
  Request request;
  QByteArray bytes;  // empty: refuse the request
};

// One INCR transfer under way.
struct Active {
  Request request;
  QByteArray bytes;
  imp::Transfer transfer;
  Clock::time_point deadline;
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
  std::optional<Request> current;  // UI thread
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
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, type, 8, static_cast<uint32_t>(length),
                      data);
}

// Answers a new request: the whole picture at once when it fits one request,
// else the INCR header, after which the requestor's deletes pull the chunks.
void begin(Server& s, Job job, std::vector<Active>& active) {
  xcb_connection_t* c = s.connection;
  const Request& r = job.request;
  if (job.bytes.isEmpty()) {
    notify(c, s.atoms, r, XCB_ATOM_NONE);
    return;
  }
  imp::Transfer t{static_cast<size_t>(job.bytes.size()), s.limit};
  if (!t.incremental()) {
    write_bytes(c, r, r.target, job.bytes.constData(), t.size);
    notify(c, s.atoms, r, r.property);
    return;
  }
  // A transfer to the same place replaces one still under way.
  std::erase_if(active, [&](const Active& a) {
    return a.request.requestor == r.requestor && a.request.property == r.property;
  });
  watch_window(c, r.requestor, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(t.size, UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, s.atoms.incr, 32, 1, &size);
  notify(c, s.atoms, r, r.property);
  active.push_back({r, std::move(job.bytes), t, Clock::now() + STALL_LIMIT});
}

void end(xcb_connection_t* c, std::vector<Active>& active, size_t i, bool window_alive) {
  const uint32_t window = active[i].request.requestor;
  active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
  const bool still_watched =
      std::any_of(active.begin(), active.end(), [&](const Active& a) { return a.request.requestor == window; });
  if (window_alive && !still_watched) watch_window(c, window, 0);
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
      if (auto chunk = imp::next_chunk(a.transfer)) {
        write_bytes(c, a.request, a.request.target, a.bytes.constData() + chunk->offset, chunk->length);
        a.deadline = Clock::now() + STALL_LIMIT;
      }
      if (a.transfer.ended) end(c, active, i, true);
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
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
    }
    (void)poll(fds, 2, timeout);
    uint64_t count = 0;
    (void)!read(s.wake, &count, sizeof count);
  }
}

// Hands a job to the serving thread.
void queue(Server& s, Job job) {
  {
    std::lock_guard lock(s.mutex);
    s.jobs.push_back(std::move(job));
  }
  const uint64_t one = 1;
  (void)!write(s.wake, &one, sizeof one);
}

// Takes image/png requests for the clipboard the app owns; everything else
// goes on to Qt.
class Filter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    auto* e = static_cast<xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7f) != XCB_SELECTION_REQUEST || type != "xcb_generic_event_t") return false;
    Server& s = *server;
    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
    if (s.broken || req->selection != s.atoms.clipboard || req->target != s.atoms.png) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->ownsClipboard()) return false;
    const QMimeData* item = clipboard->mimeData(QClipboard::Clipboard);
    const QString format = QStringLiteral("image/png");
    if (!item || !item->hasFormat(format)) return false;
    // An obsolete requestor names no property: the target stands for it.
    const Request r{req->requestor, req->property ? req->property : req->target, req->target, req->time,
                    Clock::now()};
    if (auto* deferred = dynamic_cast<const Deferred*>(item))
      if (auto later = deferred->later()) {
        auto waited = base::spawn_detached("clip-wait", [&s, r, later = std::move(later)] { queue(s, {r, later()}); });
        if (waited) return true;
      }
    s.current = r;
    Job job{r, item->data(format)};
    s.current.reset();
    queue(s, std::move(job));
    return true;
  }
};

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
  s->atoms = {x11::atom(ui, "CLIPBOARD"), x11::atom(ui, "image/png"), x11::atom(ui, "INCR")};
  s->limit = imp::chunk_limit(xcb_get_maximum_request_length(own));
  server = s;
  if (auto started = base::spawn_detached("clip-serve", [s] { serve(*s); }); !started) {
    s->broken = true;
    paths::log(fmt::format("the clipboard could not start its server: {:#}", started.error()));
    return;
  }
  QCoreApplication::instance()->installNativeEventFilter(new Filter());
}

std::optional<Request> current() {
  if (!server || !base::on_ui_thread()) return std::nullopt;
  return server->current;
}

}  // namespace clipboard_server
