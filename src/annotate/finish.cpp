#include "annotate/finish.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QtConcurrent>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "annotate/burn.h"
#include "annotate/view.h"
#include "base/ui.h"
#include "capture/output.h"
#include "capture/clipboard.h"
#include "cards/toast.h"
#include "library/history.h"
#include "library/history_upload.h"
#include "library/upload.h"
#include "services/log.h"
#include "services/settings.h"

namespace annotate {

namespace {

using Clock = std::chrono::steady_clock;

// One burn on its way to delivery. Owned by the application, not the window.
struct Job {
  QFuture<Burnt> burnt;
  std::string app, title;
  bool upload = false;
  settings::Settings settings;
  QPointer<DrawingView> view;
  bool delivered = false;
};

std::vector<std::shared_ptr<Job>>& jobs() {
  static auto* list = new std::vector<std::shared_ptr<Job>>();  // UI thread only
  return *list;
}

// Test builds only: burns wait while a test holds them.
std::mutex hold_mutex;
std::condition_variable hold_changed;
bool held = false;

void wait_while_held() {
#ifdef QUARLOX_TEST_BUILD
  std::unique_lock lock(hold_mutex);
  hold_changed.wait_for(lock, std::chrono::seconds(60), [] { return !held; });
#endif
}

// Delivers a finished burn once; then reports what it lost and closes the window.
void deliver(const std::shared_ptr<Job>& job, Burnt burnt) {
  if (job->delivered) return;
  job->delivered = true;
  std::erase(jobs(), job);
  output::deliver(output::Capture{std::move(burnt.picture), job->app, job->title, job->upload, false}, job->settings);
  if (burnt.lost) {
    // Logged even when the window has gone; shown only while it is there.
    const std::string message(lost_message(*burnt.lost));
    paths::log(message);
    if (job->view && !job->view->closing())
      toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::WordsLost, message));
  }
  if (job->view) job->view->close_soon();
}

// While the app quits the event loop no longer runs the continuations: the
// burns are waited for here, delivered, and their deliveries waited for, all
// within the deliveries' bound.
void finish_at_quit() {
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  hold_burns(false);  // a test's hold never outlives the app
  const auto pending = jobs();
  if (!pending.empty()) paths::log(fmt::format("waiting for {} drawings to be saved", pending.size()));
  for (const auto& job : pending) {
    while (!job->burnt.isFinished() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (job->burnt.isFinished()) deliver(job, job->burnt.result());
    else paths::log("quit before a drawing was saved");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  output::finish_deliveries(std::max(left, std::chrono::milliseconds(0)));
}

void start_burn(DrawingView& view, bool upload) {
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, finish_at_quit);
  }
  const Drawing& d = view.drawing();
  auto job = std::make_shared<Job>();
  job->app = d.app;
  job->title = d.title;
  job->upload = upload;
  job->settings = settings::global().get();
  job->view = &view;
  // The burn works on its own copies; later edits do not reach them. The
  // picture is shared here and copied by the burn's first write, on its
  // thread, so a big picture does not hold up the window.
  job->burnt = QtConcurrent::run([picture = d.picture, strokes = d.strokes]() mutable {
    wait_while_held();
    return burn(std::move(picture), strokes);
  });
  jobs().push_back(job);
  (void)job->burnt.then(qApp, [job](Burnt burnt) { deliver(job, std::move(burnt)); });
}

void upload_unmarked(uint64_t id) {
  const history::Entry* entry = history::global()->find(id);
  if (!entry) {
    paths::log(fmt::format("capture {} is not in the history, so it was not uploaded", id));
    return;
  }
  if (!entry->url) {
    history::upload_saved(*entry, settings::global().get());
    return;
  }
  // A link is reported as copied only when the clipboard took it.
  const std::string link = *entry->url;
  const uint64_t more = upload::WAITING.load();
  if (output::copy_link(link, more))
    base::post_ui([link, more] { toast::show(toast_kind::Toast::link_copied(more, link)); });
}

}  // namespace

void finish(DrawingView& view, bool upload) {
  Drawing& d = view.drawing();
  if (d.finishing) return;
  d.set_down_drag();
  d.set_down_words();
  if (!d.strokes.empty()) {
    d.finishing = true;
    view.render();
    start_burn(view, upload);
    return;
  }
  if (upload) upload_unmarked(d.id);
  view.render();
  view.close_soon();
}

void hold_burns(bool hold) {
  {
    std::lock_guard lock(hold_mutex);
    held = hold;
  }
  hold_changed.notify_all();
}

}  // namespace annotate
