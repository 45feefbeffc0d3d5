// The clipboard writers: a capture's PNG (offered at once, its bytes may
// follow), a picture, a text, an upload's link (the cards' copy too) and a
// saved file's picture. Every write happens on the UI thread.
#pragma once
#include <QByteArray>
#include <QImage>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/clipboard_server.h"

namespace output {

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
  std::string again_;  // the bytes of the try after a failed encode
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

// Called while the app quits, on the UI thread: runs the clipboard writes
// that workers are waiting for.
void serve_writes();
// The display has gone away: every clipboard write, waiting or new, fails
// from now on.
void lose_display();

namespace testing {
// Tests: the clipboard write of copy_link, answering whether the clipboard took it.
void set_link_writer(std::function<bool(const std::string&)> writer);
}  // namespace testing

namespace imp {

// Tests: how long a worker waits for the UI thread to make a clipboard write,
// and a step that runs inside each write on the UI thread.
void set_ui_wait(std::chrono::milliseconds wait);
void set_write_hook(std::function<void()> hook);

enum class Attempt { Done, Busy };
// The clipboard's retry rule: `attempt` is tried, and after each Busy answer
// `pause` runs and it is tried again, at most 51 tries in all. An error from
// `attempt` ends it at once.
base::Status retry_while_busy(const std::function<base::Result<Attempt>()>& attempt,
                              const std::function<void()>& pause);

}  // namespace imp

}  // namespace output
