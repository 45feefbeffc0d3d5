#include "capture/output.h"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <thread>

#include "services/log.h"
#include "services/platform.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "capture/clipboard.h"
#include "capture/naming.h"
#include "capture/png.h"
#include "capture/png_save.h"
#include "library/history.h"
#include "library/upload.h"

namespace output {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Deliveries in progress -------------------------------------------------

base::Running deliveries;

// The local time of a capture; tests put their own clock in.
std::function<base::LocalTime()>& capture_clock() {
  static auto* clock = new std::function<base::LocalTime()>(base::local_now);
  return *clock;
}

#ifdef QUARLOX_TEST_BUILD
std::atomic<int> hold_record_ms{0};  // tests: a pause between naming a file and recording it
#endif

}  // namespace

namespace imp {

void set_clock(std::function<base::LocalTime()> clock) {
  capture_clock() = clock ? std::move(clock) : std::function<base::LocalTime()>(base::local_now);
}

}  // namespace imp

void report_failure(const std::string& message) {
  paths::log(fmt::format("delivery failed: {}", message));
  platform::alert(message);
}

int running() { return deliveries.count(); }

void finish_deliveries(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int at_start = running();
  if (at_start == 0) return;
  paths::log(fmt::format("waiting for {} deliveries to finish", at_start));
  for (;;) {
    serve_writes();
    const int left = deliveries.count();
    if (left == 0) return;
    if (Clock::now() >= deadline) {
      paths::log(fmt::format("quit with {} deliveries still running", left));
      drop_unfinished_saves();
      return;
    }
    deliveries.wait(std::chrono::milliseconds(10));
  }
}

void finish_without_display(std::chrono::milliseconds limit) {
  lose_display();
  finish_deliveries(limit);
}

void run(Capture capture, settings::Settings settings) {
  const auto t0 = Clock::now();
  // Tickets keep an older upload's link from replacing a newer capture on the clipboard.
  const uint64_t ticket = upload::NEXT_CAPTURE.fetch_add(1);
  if (!capture.upload) {
    uint64_t seen = upload::NEWEST_LOCAL_CAPTURE.load();
    while (seen < ticket && !upload::NEWEST_LOCAL_CAPTURE.compare_exchange_weak(seen, ticket)) {
    }
  }
  // The clipboard first, so the picture can be pasted even while saving is slow or fails.
  // The clipboard's item is offered now and its PNG bytes follow from the encode below.
  // A capture that took the clipboard at its release fills in what it offered.
  std::shared_ptr<PendingPng> pending = std::move(capture.claim);
  base::Status copied = base::ok();
  if (pending) pending->keep(capture.image);
  else copied = copy_png(pending = std::make_shared<PendingPng>(capture.image));
  const auto clipboard_time = Clock::now() - t0;

  // One reading names the file and picks its monthly folder, so the two
  // agree also across the turn of a month.
  const base::LocalTime now = capture_clock()();
  const std::string stem = naming::file_stem(settings.file_name, now, capture.app, capture.title);
  // The clipboard's item is sent the file's bytes as they are made.
  base::Result<std::string_view> png = pending->encode(capture.image);
  if (!png) png = std::move(png).error().context("encoding screenshot");

  base::Result<std::filesystem::path> saved = base::fail("");
  std::filesystem::path note;
  if (png) saved = save_png(settings.folder_for(now), stem, *png, &note);
  else saved = base::fail(png.error().full());

  std::optional<uint64_t> id;
  std::optional<std::string> unrecorded;
  if (saved) {
#ifdef QUARLOX_TEST_BUILD
    if (const int hold = hold_record_ms.load(); hold > 0) {
      paths::log(fmt::format("recording held for {} ms", hold));
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
#endif
    history::Recording recorded =
        history::record(*saved, capture.image, capture.app, capture.title, capture.upload, capture.preview, note);
    id = recorded.id;
    if (!recorded.line)
      unrecorded = fmt::format("The screenshot was saved, but it could not be added to the history ({:#}).\n\n{}",
                               recorded.line.error(), base::outside_path(*saved));
  }

  std::optional<std::string> message;
  if (!copied && !saved) {
    message = fmt::format("The screenshot could not be copied ({:#}) or saved ({:#}).", copied.error(), saved.error());
  } else if (!copied) {
    message = fmt::format("The screenshot was saved, but it could not be copied to the clipboard ({:#}).\n\n{}",
                          copied.error(), base::outside_path(*saved));
  } else if (!saved) {
    message = fmt::format("The screenshot is on your clipboard, but it could not be saved ({:#}).", saved.error());
  } else if (!unrecorded) {
    paths::log(fmt::format("delivered {}x{} clipboard {}, total {} {}", capture.image.width(), capture.image.height(),
                           base::format_duration(clipboard_time), base::format_duration(Clock::now() - t0),
                           base::outside_path(*saved)));
  }

  if (capture.upload) {
    if (png) {
      upload::Job job;
      job.capture = id;
      job.png = std::string(*png);
      job.name = fmt::format("{}.png", stem);
      job.settings = std::move(settings);
      job.ticket = ticket;
      upload::enqueue(std::move(job));
    } else {
      report_failure(fmt::format("The screenshot could not be uploaded ({:#}).", png.error()));
    }
  }
  if (message) report_failure(*message);
  if (unrecorded) report_failure(*unrecorded);
}

void deliver(Capture capture, settings::Settings settings) {
  deliveries.started();
  // What the clipboard was promised for this capture, should it never come.
  std::shared_ptr<PendingPng> claim = capture.claim;
  auto body = [capture = std::move(capture), settings = std::move(settings)]() mutable {
    // Encoding and saving yield to the thread that serves pastes of the
    // picture as it is made, and to the UI.
    base::run_as_batch_work();
    run(std::move(capture), std::move(settings));
    deliveries.ended();
  };
  if (auto started = base::spawn_detached("deliver", std::move(body)); !started) {
    deliveries.ended();
    drop_claim(claim);
    paths::log(fmt::format("could not start delivery: {}", started.error()));
    // The picture is lost: say so instead of leaving the user waiting for it.
    report_failure(fmt::format("The screenshot could not be delivered ({}).", started.error()));
  }
}

}  // namespace output

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"

namespace output {
// "hold-delivery MS": each delivery waits MS ms between writing its file and
// giving it its name, so that a test can quit the app in the middle.
void register_test_commands() {
  instance::register_test_command("hold-delivery", [](const std::string& argument) {
    const int hold = std::atoi(argument.c_str());
    imp::hold_saves(std::chrono::milliseconds(hold));
    paths::log(fmt::format("deliveries hold for {} ms", hold));
  });
  // "hold-record MS": each delivery waits MS ms between naming its file and
  // writing its history line.
  instance::register_test_command("hold-record", [](const std::string& argument) {
    hold_record_ms = std::atoi(argument.c_str());
    paths::log(fmt::format("recordings hold for {} ms", hold_record_ms.load()));
  });
}
}  // namespace output
#endif
