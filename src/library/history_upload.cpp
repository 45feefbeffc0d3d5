#include "library/history_upload.h"

#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "app/paths.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/upload.h"

namespace history {

namespace {

struct Saved {
  uint64_t id = 0;
  std::filesystem::path path;
  Settings settings;
};

// Re-uploads waiting for the "history-upload" thread. One thread at a time
// reads the files and queues the jobs, so that hundreds of captures picked
// at once cost one thread and keep the order they were asked in.
struct Pending {
  std::mutex mutex;
  std::deque<Saved> items;
  bool running = false;
};

Pending& pending() {
  static Pending p;
  return p;
}

void queue_saved(Saved s) {
  auto bytes = base::read_file(s.path);
  if (!bytes) {
    paths::log(fmt::format("could not read {} to upload it: {}", base::lossy_utf8(s.path.native()), bytes.error()));
    send(Event::UploadEnded{s.id});
    return;
  }
  std::string name = base::lossy_utf8(s.path.filename().native());
  if (name.empty()) name = "screenshot.png";
  const uint64_t ticket = upload::NEXT_CAPTURE.fetch_add(1);
  upload::enqueue(upload::Job{s.id, std::move(*bytes), std::move(name), std::move(s.settings), ticket});
}

void drain() {
  Pending& p = pending();
  for (;;) {
    Saved next;
    {
      std::lock_guard lock(p.mutex);
      if (p.items.empty()) {
        p.running = false;
        return;
      }
      next = std::move(p.items.front());
      p.items.pop_front();
    }
    queue_saved(std::move(next));
  }
}

}  // namespace

void upload_saved(Entry entry, Settings settings) {
  const uint64_t id = entry.id;
  if (!global().update([id](History& h) { return h.uploading.insert(id).second; })) return;
  Pending& p = pending();
  {
    std::lock_guard lock(p.mutex);
    p.items.push_back({id, std::move(entry.path), std::move(settings)});
    if (p.running) return;
    p.running = true;
  }
  if (auto started = base::spawn_detached("history-upload", drain); !started) {
    {
      std::lock_guard lock(p.mutex);
      p.items.clear();
      p.running = false;
    }
    paths::log(fmt::format("could not start the upload: {}", started.error()));
    global().update([id](History& h) { h.uploading.erase(id); });
  }
}

bool delete_upload(const Entry& entry, Settings settings) {
  if (!entry.delete_) return false;
  std::string code = *entry.delete_;
  const uint64_t id = entry.id;
  if (!global().update([id](History& h) { return h.deleting.insert(id).second; })) return false;
  auto started = base::spawn_detached("upload-delete", [code = std::move(code), settings = std::move(settings), id]() mutable {
    upload::take_down(std::move(code), std::move(settings), id);
  });
  if (!started) {
    paths::log(fmt::format("could not start the takedown: {}", started.error()));
    global().update([id](History& h) { h.deleting.erase(id); });
    return false;
  }
  return true;
}

void link_gone(uint64_t id) {
  append_text(line_text(GoneLine{id, true}) + "\n");
  send(Event::Gone{id});
}

void record_link(uint64_t id, const std::string& link, const std::optional<std::string>& code) {
  append_text(line_text(LinkLine{id, link, code}) + "\n");
  send(Event::Linked{link, code, id});
}

void upload_ended(uint64_t id) { send(Event::UploadEnded{id}); }

void take_down_ended(uint64_t id) { send(Event::TakeDownEnded{id}); }

}  // namespace history
