#include "base/thread.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <system_error>

namespace base {

namespace {
std::atomic<LogSink> sink{nullptr};
}

void set_log_sink(LogSink s) { sink.store(s); }

void log_line(std::string_view message) {
  if (LogSink s = sink.load()) s(message);
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

void give_back_free_pages() { malloc_trim(0); }

std::string thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

Result<std::thread> spawn(std::string name, std::function<void()> body) {
  try {
    const std::string short_name = thread_name(name);
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), thread_name(name).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        log_line(fmt::format("panic: thread '{}': {}", name, e.what()));
      } catch (...) {
        log_line(fmt::format("panic: thread '{}': unknown exception", name));
      }
      // What the body held goes now, and the free pages of the heap this
      // thread used go back to the system: a heap outlives its thread, and a
      // short worker (a delivery) leaves tens of MB in it otherwise.
      body = nullptr;
      give_back_free_pages();
    });
    // Named from here as well, so the name is in place when spawn returns.
    pthread_setname_np(t.native_handle(), short_name.c_str());
    return t;
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

bool run_as_batch_work() {
  const sched_param none{};
  return sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

Status spawn_detached(std::string name, std::function<void()> body) {
  auto t = spawn(std::move(name), std::move(body));
  if (!t) return std::move(t).error();
  t->detach();
  return ok();
}

void Running::started() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Running::ended() {
  std::lock_guard lock(mutex_);
  --count_;
  changed_.notify_all();
}

int Running::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

int Running::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return count_ == 0; });
  return count_;
}

}  // namespace base
