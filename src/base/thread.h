// Named worker threads that catch and log whatever escapes them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace base {

// Where base reports a worker's fatal error; the app points it at its log.
using LogSink = void (*)(std::string_view message);
void set_log_sink(LogSink sink);
void log_line(std::string_view message);

// Linux allows 15 bytes for a thread name: a longer one is cut at a
// character boundary.
std::string thread_name(std::string_view name);

// Hands the free pages of every malloc heap back to the system: a heap keeps
// what was freed in it otherwise, however little of it is still in use.
void give_back_free_pages();

// Marks the calling thread as a batch worker (SCHED_BATCH): it keeps its
// share of the CPUs, but a thread of the app that wakes to answer someone
// (a paste being served, the UI) runs at once instead of waiting for the
// worker's time slice to end. False when the system refuses.
bool run_as_batch_work();

// Starts a named thread running `body`. Anything thrown inside is logged as
// "panic: thread '{name}': {what}" and ends only that thread.
Result<std::thread> spawn(std::string name, std::function<void()> body);

// Starts a named thread and lets it run on its own.
Status spawn_detached(std::string name, std::function<void()> body);

// A count of jobs running on workers, which another thread can wait out.
class Running {
 public:
  void started();
  void ended();
  int count() const;
  // Waits until none runs or `limit` passes; returns how many still run.
  int wait(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace base
