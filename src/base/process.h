// Child processes: an argument vector, never a shell line.
#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace base {

// Whose program is started: one opened for the user gets this process's
// environment without the entries kept from children (below); one of this
// program's own helpers gets it whole, as this process runs with it.
enum class For { User, Self };

// Starts `program` with `args` detached from this process (double fork, so it
// is never left a zombie). Searches PATH when `program` has no slash. Returns
// the child's pid once exec has succeeded, or the reason it failed.
Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args, For whom = For::User);

struct Finished {
  int status = -1;     // exit status, or -1 when killed by a signal
  std::string output;  // standard output
};

// Runs `program` with `args`, waits for it at most `limit` (then kills it and
// fails with "timed out"), and returns its exit status and standard output.
Result<Finished> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Runs `program` with `args` in a session of its own, its standard streams on
// /dev/null, and waits for it however long it runs: for a thread that only
// wants to know how a helper ended. Returns its exit status (-1 when killed
// by a signal), or the reason it could not start.
Result<int> run_to_end(const std::string& program, const std::vector<std::string>& args);

// Keeps the environment entry `entry` ("NAME=value", matched whole) from the
// programs started from now on: for a variable this process set only for
// itself. Call it before other threads start programs.
void keep_from_children(std::string entry);

// The path of the running executable, or an error.
Result<std::string> executable_path();

}  // namespace base
