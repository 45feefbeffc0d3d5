// How the library, and the capture above it, reach what stands on higher
// floors: the corner cards and the clipboard writers. Start-up installs the
// calls; until then (and in tests that install none) they do nothing.
#pragma once
#include <QImage>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "library/toast_kind.h"

namespace notify {

struct Hooks {
  // toast::show: a toast for the toast card, on the UI thread.
  std::function<void(toast_kind::Toast)> show_toast;
  // preview::show: the preview card of a new capture, on the UI thread.
  std::function<void(QImage picture, uint64_t id, uint32_t width, uint32_t height)> show_preview;
  // output::copy_text: text onto the clipboard, from any thread.
  std::function<base::Status(const std::string& text)> copy_text;
};

void set_hooks(Hooks hooks);

void show_toast(toast_kind::Toast toast);
void show_preview(QImage picture, uint64_t id, uint32_t width, uint32_t height);
base::Status copy_text(const std::string& text);

}  // namespace notify
