// Delivery of one capture (clipboard, PNG file, history record, upload) and
// the clipboard writers other modules use.
#pragma once
#include <QByteArray>
#include <QImage>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/settings.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/clipboard_server.h"

namespace output {

class PendingPng;

// One picture to deliver, tagged sRGB: RGBA 8-bit (QImage::Format_RGBA8888),
// or from a capture session the frozen frame's own opaque B,G,R,X pixels
// (QImage::Format_RGB32), which the encoder and the thumbnail read in place.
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

// A picture's PNG that may still be on its way: the clipboard offers it at
// once, and a paste gets its bytes as the encoder makes them.
class PendingPng : public clipboard_server::Stream {
 public:
  // `picture` is kept only in case the encode fails: the first paste then
  // encodes it itself.
  explicit PendingPng(QImage picture = QImage());
  // Once: encodes `picture` into this, each part of the file servable as soon
  // as it is made. The whole file (valid while this lives), or the error.
  base::Result<std::string_view> encode(const QImage& picture);
  // Once, instead: bytes made elsewhere, or the encoder's failure.
  void set(base::Result<std::string> png);
  // The picture to encode should the encoder fail, given once it exists.
  void keep(QImage picture);
  // The bytes; empty when they are not there within `limit` or cannot be made.
  QByteArray wait(std::chrono::milliseconds limit);
  // Whether the encoder is done (a wait returns at once).
  bool ready();
  Now now() override;

 private:
  void told(size_t length);

  std::mutex mutex_;
  std::condition_variable done_;
  bool set_ = false;
  bool whole_ = false;
  // Written by the encoder alone; the first `told_` bytes are final and
  // stay at `data_`.
  std::string bytes_;
  const char* data_ = nullptr;
  size_t told_ = 0;
  QImage picture_;
};

// Offers the PNG on the clipboard as image/png (the only type), with the
// clipboard's retry rule; the bytes may follow later. Pastes of it are served
// off the UI thread (capture/clipboard_server.h).
base::Status copy_png(std::shared_ptr<PendingPng> png);

// Takes the clipboard for a capture the moment it is decided, before its
// picture is cut, so that the user's next paste finds it: one try, on the UI
// thread, offering image/png whose bytes follow (Capture::claim). None when
// the clipboard was not taken at once; the delivery then copies as usual.
std::shared_ptr<PendingPng> claim_clipboard();
// A claimed capture that will not come: its pastes are refused from now on,
// and the clipboard is let go if it still holds the claim. Any thread.
void drop_claim(const std::shared_ptr<PendingPng>& claim);

// Puts the picture (or text) on the clipboard. While another writer holds the
// clipboard, tries again every 40 ms, at most 50 times. Callable from any
// thread: the write itself happens on the UI thread, and a worker waits for
// it a bounded time. A picture goes as its PNG, encoded here, on the calling
// thread.
base::Status copy_image(const QImage& picture);
base::Status copy_text(const std::string& text);
// Puts `link` on the clipboard in one attempt, on the UI thread. When the
// clipboard does not take it, logs that and shows the link as an Uploaded
// toast (a click copies it again); false then.
bool copy_link(const std::string& link, uint64_t more);
// Reads an image file (format by extension), converts it to RGBA and copies it.
base::Status copy_saved_image(const std::filesystem::path& path);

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

// Saves `png` in `folder` as "{stem}.png", or "{stem}-{n}.png" with n from 2
// upward when the name is taken; a file that fails half-way is removed. A
// folder or stem that is not UTF-8 is refused: the history could not record it.
// With `note`, the whole file is noted (history_note) before it is named and
// the note's path is put there; a note that cannot be made is logged only.
base::Result<std::filesystem::path> save_png(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view png, std::filesystem::path* note = nullptr);

// On a thread of its own: removes the hidden files of saves that did not
// finish from `screenshots` and its direct subfolders, those whose process
// is gone.
void remove_stale_partials(const std::filesystem::path& screenshots);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("hold-delivery").
void register_test_commands();
#endif

namespace imp {

// Tests: how long a worker waits for the UI thread to make a clipboard write,
// and a step that runs inside each write on the UI thread.
void set_ui_wait(std::chrono::milliseconds wait);
void set_write_hook(std::function<void()> hook);
// Tests: the clipboard write of copy_link, answering whether the clipboard took it.
void set_link_writer(std::function<bool(const std::string&)> writer);
// Tests: the clock that dates a capture (empty: the real one).
void set_clock(std::function<base::LocalTime()> clock);

enum class Attempt { Done, Busy };
// The clipboard's retry rule: `attempt` is tried, and after each Busy answer
// `pause` runs and it is tried again, at most 51 tries in all. An error from
// `attempt` ends it at once.
base::Status retry_while_busy(const std::function<base::Result<Attempt>()>& attempt,
                              const std::function<void()>& pause);

}  // namespace imp

}  // namespace output
