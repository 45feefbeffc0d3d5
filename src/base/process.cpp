/*
 * Starts programs by fork and exec, and learns through a close-on-exec pipe whether exec worked:
 * success closes the pipe and the parent reads its end, failure sends errno. The argument and
 * environment arrays are built before the fork, since the child of a threaded process must not
 * allocate. The starters differ in what they wait for: the launch alone, the program's end, or its
 * output up to a deadline. The list of withheld environment entries is shared by all calls, and no
 * lock guards it.
 */
#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace base {

namespace {

std::vector<std::string>& kept_entries() {
  static std::vector<std::string> kept;
  return kept;
}

// The child's environment, made before the fork: this process's own, for
// another's program without the entries kept from children.
std::vector<char*> child_environment(For whom = For::User) {
  // Holds pointers into environ, not copies, so nothing may change the environment between this
  // call and the fork.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    const auto& kept = kept_entries();
    // Whole entries are compared: keeping back "A=1" still lets "A=2" through.
    if (whom == For::Self || std::find(kept.begin(), kept.end(), *e) == kept.end()) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// The pointers borrow from program and args, which must outlive the array; a null ends the list,
// as exec requires.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* env, int report_fd) {
  // Reset signal dispositions and mask the parent may have changed.
  sigset_t none;
  sigemptyset(&none);
  // exec passes on the signal mask and ignored signals, so without these two resets the new
  // program would start with the parent's.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(s, SIG_DFL);
  if (std::strchr(program, '/')) execve(program, argv, env);
  else execvpe(program, argv, env);
  int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(127);
}

// True only when all n bytes came. End of file before that gives false, which is how callers learn
// that exec sent no errno.
bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A pipe on which the child reports, then a fork: the child's pid (0 in the
// child), or why there is none.
Result<pid_t> fork_reporting(int (&report)[2]) {
  if (pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return os_error(err);
  }
  return child;
}

}  // namespace

Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args, For whom) {
  auto argv = argv_of(program, args);
  auto env = child_environment(whom);
  int report[2];  // exec errors (errno), then the grandchild's pid
  auto forked = fork_reporting(report);
  if (!forked) return forked.error();
  const pid_t child = *forked;
  if (child == 0) {
    close(report[0]);
    setsid();
    // The middle process exits at once, so the grandchild passes to init or a subreaper, which
    // reaps it; this process waits only for the middle one.
    pid_t grand = fork();
    if (grand < 0) _exit(126);
    if (grand > 0) {
      (void)!write(report[1], &grand, sizeof grand);
      _exit(0);
    }
    exec_child(argv[0], argv.data(), env.data(), report[1]);
  }
  // The parent's own write end has to go, or the reads below would never see the end of file.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grand = -1;
  const bool have_pid = read_full(report[0], &grand, sizeof grand);
  int err = 0;
  const bool exec_failed = read_full(report[0], &err, sizeof err);
  close(report[0]);
  if (!have_pid) return Error("could not start a process");
  if (exec_failed) return os_error(err);
  return grand;
}

Result<int> run_to_end(const std::string& program, const std::vector<std::string>& args) {
  auto argv = argv_of(program, args);
  auto env = child_environment();
  int report[2];  // exec errors (errno)
  auto forked = fork_reporting(report);
  if (!forked) return forked.error();
  const pid_t child = *forked;
  if (child == 0) {
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    exec_child(argv[0], argv.data(), env.data(), report[1]);
  }
  close(report[1]);
  int err = 0;
  // Returns once exec has succeeded or failed. The wait for the program's end comes below, where a
  // child that failed to exec is reaped too.
  const bool exec_failed = read_full(report[0], &err, sizeof err);
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) return os_error(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<Finished> run(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  auto argv = argv_of(program, args);
  auto env = child_environment();
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) return os_error(errno);
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(out[0]);
    close(out[1]);
    return os_error(err);
  }
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], report[0], report[1]}) close(fd);
    return os_error(err);
  }
  if (child == 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so standard output survives exec while
    // the original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    exec_child(argv[0], argv.data(), env.data(), report[1]);
  }
  close(out[1]);
  close(report[1]);
  Finished done;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // Worked out afresh each round, so output that trickles in does not extend the deadline.
    // Rounded down: less than a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  const bool exec_failed = read_full(report[0], &err, sizeof err);
  close(report[0]);
  if (exec_failed) return os_error(err);
  if (timed_out) return Error("timed out");
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

void keep_from_children(std::string entry) { kept_entries().push_back(std::move(entry)); }

Result<std::string> executable_path() {
  char buf[PATH_MAX];
  // readlink writes no closing null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return os_error(errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace base
