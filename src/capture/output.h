// Delivery of one capture: the clipboard first, then its PNG saved, its
// history line written and, when asked, its upload queued. The clipboard
// writers are in capture/clipboard.h, the PNG save in capture/png_save.h.
#pragma once
#include <QImage>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "services/settings.h"
#include "base/time.h"

namespace output {

class PendingPng;

// One picture to deliver. `image` is RGBA 8-bit (QImage::Format_RGBA8888),
// tagged sRGB.
struct Capture {
  QImage image;
  std::string app;
  std::string title;
  bool upload = false;   // queue an upload of the PNG after saving
  bool preview = false;  // bring up the preview card for the new capture
  // The clipboard item offered for this capture before its picture was cut
  // (claim_clipboard); none: the delivery puts one on the clipboard.
  std::shared_ptr<PendingPng> claim{};
};

// Runs `run(capture, settings)` on a new "deliver" thread and returns at once.
void deliver(Capture capture, settings::Settings settings);

// The delivery itself, in the calling thread.
void run(Capture capture, settings::Settings settings);

// Logs "delivery failed: {}" and shows the message in an alert.
void report_failure(const std::string& message);

// Called while the app quits, on the UI thread: serves clipboard writes and
// waits at most `limit` for the deliveries still running, so that none is cut
// off half-way through writing its file; the files of those still running
// then are removed, never left half-written.
void finish_deliveries(std::chrono::milliseconds limit = std::chrono::seconds(4));

// The same once the display has gone away, on the UI thread: every clipboard
// write fails from now on, and the deliveries go on to save and record.
void finish_without_display(std::chrono::milliseconds limit = std::chrono::seconds(4));

// The number of deliveries running now.
int running();

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("hold-delivery").
void register_test_commands();
#endif

namespace imp {
// Tests: the clock that dates a capture (empty: the real one).
void set_clock(std::function<base::LocalTime()> clock);
}  // namespace imp

}  // namespace output
