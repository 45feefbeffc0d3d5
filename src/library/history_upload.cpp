#include "library/history_upload.h"

#include <charconv>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "services/log.h"
#include "services/settings.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/upload.h"

using settings::Settings;

namespace history {

namespace {

// A re-upload counted in the queue at the request, its file still to read.
struct Saved {
  uint64_t id = 0;
  std::filesystem::path path;
  std::string name;
  uint64_t ticket = 0;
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
  // Never destroyed: the thread may still run while the process exits.
  static Pending& p = *new Pending;
  return p;
}

void queue_saved(Saved s) {
  auto bytes = imp::saved_reader()(s.path);
  if (!bytes) {
    paths::log(fmt::format("could not read {} to upload it: {}", base::outside_path(s.path), bytes.error()));
    upload::count_out();
    send(Event::UploadEnded{s.id});
    return;
  }
  upload::hand_over(upload::Job{s.id, std::move(*bytes), std::move(s.name), std::move(s.settings), s.ticket});
}

// A counted re-upload that will not be read: its count and busy mark go.
void drop_saved(uint64_t id) {
  upload::count_out();
  send(Event::UploadEnded{id});
}

void drain() {
  Pending& p = pending();
  // Whatever ends this thread before the list is done (a throw), the next
  // request starts a new one and every capture still waiting gets its end.
  struct Abandon {
    Pending& p;
    std::optional<uint64_t> current{};
    bool done = false;
    ~Abandon() {
      if (done) return;
      std::deque<Saved> left;
      {
        std::lock_guard lock(p.mutex);
        left.swap(p.items);
        p.running = false;
      }
      if (current) drop_saved(*current);
      for (const Saved& s : left) drop_saved(s.id);
    }
  } abandon{p};
  for (;;) {
    // Files are read only as the queue takes them: hundreds asked at once
    // are not all held in memory. Their tickets, counts and toasts were
    // taken at the request.
    upload::wait_for_room(READ_AHEAD);
    Saved next;
    {
      std::lock_guard lock(p.mutex);
      if (p.items.empty()) {
        p.running = false;
        abandon.done = true;
        return;
      }
      next = std::move(p.items.front());
      p.items.pop_front();
    }
    abandon.current = next.id;
    queue_saved(std::move(next));
    abandon.current.reset();
  }
}

}  // namespace

void upload_saved(Entry entry, Settings settings) {
  const uint64_t id = entry.id;
  // An upload and a take-down of one capture would race over its link lines:
  // the later line decides what the capture shows after a restart.
  if (!global().update([id](History& h) { return !h.deleting.contains(id) && h.uploading.insert(id).second; })) return;
  // A file that is gone or cannot be sent is told at once, and nothing is
  // counted or shown for it.
  if (auto there = base::check_regular(entry.path, upload::FILE_LIMIT); !there) {
    paths::log(fmt::format("could not read {} to upload it: {}", base::outside_path(entry.path), there.error()));
    send(Event::UploadEnded{id});
    return;
  }
  // The ticket, the count and the Uploading toast belong to the request: a
  // capture made while the file waits its turn is newer than this upload.
  std::string name = base::lossy_utf8(entry.path.filename().native());
  if (name.empty()) name = "screenshot.png";
  const uint64_t ticket = upload::NEXT_CAPTURE.fetch_add(1);
  if (!upload::count_in(name)) return;
  Pending& p = pending();
  {
    std::lock_guard lock(p.mutex);
    p.items.push_back({id, std::move(entry.path), std::move(name), ticket, std::move(settings)});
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
    upload::count_out();
    global().update([id](History& h) { h.uploading.erase(id); });
  }
}

bool delete_upload(const Entry& entry, Settings settings) {
  if (!entry.delete_) return false;
  std::string code = *entry.delete_;
  const uint64_t id = entry.id;
  if (!global().update([id](History& h) { return !h.uploading.contains(id) && h.deleting.insert(id).second; }))
    return false;
  auto started =
      base::spawn_detached("upload-delete", [code = std::move(code), settings = std::move(settings), id]() mutable {
        upload::take_down(std::move(code), std::move(settings), id);
      });
  if (!started) {
    paths::log(fmt::format("could not start the takedown: {}", started.error()));
    global().update([id](History& h) { h.deleting.erase(id); });
    return false;
  }
  return true;
}

#ifdef QUARLOX_TEST_BUILD
// Until the Upload buttons exist, tests start re-uploads and take-downs of a
// history entry by its id, through exactly the calls those buttons make.
void register_upload_test_commands() {
  auto with_entry = [](const std::string& argument, auto then) {
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), id);
    const Entry* entry =
        ec == std::errc() && end == argument.data() + argument.size() ? global().get().find(id) : nullptr;
    if (!entry) {
      paths::log(fmt::format("no capture {} in the history", argument));
      return;
    }
    then(*entry, settings::global().get());
  };
  instance::register_test_command("upload", [with_entry](const std::string& argument) {
    with_entry(argument, [](const Entry& e, const Settings& s) { upload_saved(e, s); });
  });
  instance::register_test_command("take-down", [with_entry](const std::string& argument) {
    with_entry(argument, [](const Entry& e, const Settings& s) {
      paths::log(fmt::format("take-down started: {}", delete_upload(e, s)));
    });
  });
}
#endif

namespace imp {

std::function<base::Result<std::string>(const std::filesystem::path&)>& saved_reader() {
  // Only a regular file, and no larger than any host takes.
  static auto& reader = *new std::function<base::Result<std::string>(const std::filesystem::path&)>(
      [](const std::filesystem::path& path) { return base::read_regular(path, upload::FILE_LIMIT); });
  return reader;
}

}  // namespace imp

}  // namespace history
