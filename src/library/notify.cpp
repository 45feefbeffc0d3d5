#include "library/notify.h"

#include <mutex>

namespace notify {

namespace {

// Installed once at start-up; read from worker threads (copy_text) too.
struct Installed {
  std::mutex mutex;
  Hooks hooks;
};

Installed& installed() {
  static auto* i = new Installed;  // never destroyed: workers may call after main returns
  return *i;
}

Hooks current() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  return i.hooks;
}

}  // namespace

void set_hooks(Hooks hooks) {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  i.hooks = std::move(hooks);
}

void show_toast(toast_kind::Toast toast) {
  if (auto h = current(); h.show_toast) h.show_toast(std::move(toast));
}

void show_preview(QImage picture, uint64_t id, uint32_t width, uint32_t height) {
  if (auto h = current(); h.show_preview) h.show_preview(std::move(picture), id, width, height);
}

base::Status copy_text(const std::string& text) {
  auto h = current();
  if (!h.copy_text) return std::unexpected(base::Error("the clipboard is not available"));
  return h.copy_text(text);
}

}  // namespace notify
