/*
 * Lets a second copy reach the running one over a Unix stream socket whose abstract name both
 * derive in the same way. The sender connects within a time limit, checks the user id the kernel
 * reports for the peer and only then writes its line. The listener makes the same check on each
 * accepted connection, gathers bytes until the stream ends and then hands over the lines one by
 * one. Refused peers go through a counter that limits how often they are logged.
 */
#include "services/instance.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <poll.h>
#include <thread>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "services/paths.h"
#include "services/log.h"

namespace instance {

namespace {

// Xors in each byte, then multiplies, wrapping modulo 2^64. Both copies must get the same number
// for a folder, so a changed constant would hide a running copy from a newer build.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

socklen_t address_of(sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string name = socket_name();
  // Abstract namespace: a leading NUL, then the name (no path length trouble).
  std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
  // In the abstract namespace every byte within the length belongs to the name, so the zeros after
  // it must not be counted: a 29-byte name gives 2 + 1 + 29 = 32. bind and connect both rely on
  // this length.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

constexpr size_t MAX_LINE = 4096;

}  // namespace

std::string socket_name() {
  std::error_code ec;
  auto dir = std::filesystem::absolute(paths::data_dir(), ec);
  return fmt::format("quarlox-{}-{:016x}", getuid(), fnv1a(dir.lexically_normal().string()));
}

namespace {

// A socket connected to whatever listens under the name, or -1 when nothing
// takes the connection within `limit`.
int connect_to_name(std::chrono::milliseconds limit) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  socklen_t len = address_of(addr);
  // Nothing here waits past `limit`: a running copy that is stopped or busy
  // leaves its backlog full (EAGAIN) or the connection pending.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero, because poll takes a negative timeout as no limit at all.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  bool connected = false;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      connected = true;
      break;
    }
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t elen = sizeof err;
      // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
      connected = poll(&p, 1, left_ms()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
      break;
    }
    // Only a full backlog or an interrupted call is worth another try; a refused connection ends
    // the loop at once.
    if (errno != EAGAIN && errno != EINTR) break;
    const int wait = std::min(20, left_ms());
    if (wait <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  if (connected) return fd;
  close(fd);
  return -1;
}

// The user id of the process that listens at the other end of `fd`: the
// abstract namespace lets any local user take a name first.
std::optional<uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace

Sent send(std::string_view line, std::chrono::milliseconds limit) {
  const int fd = connect_to_name(limit);
  if (fd < 0) return {};
  Sent out;
  const std::optional<uint32_t> uid = peer_uid(fd);
  if (uid && *uid != getuid()) {
    out = {Sent::Kind::OtherUser, *uid};
  } else if (uid) {
    const std::string msg = std::string(line) + "\n";
    // Taken means that the kernel queued the whole line, not that the other copy has acted on it;
    // a partial write stays NoAnswer. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE.
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(msg.size()))
      out.kind = Sent::Kind::Taken;
  }
  close(fd);
  return out;
}

std::optional<uint32_t> held_by_other_user() {
  const int fd = connect_to_name(std::chrono::milliseconds(300));
  if (fd < 0) return std::nullopt;
  const std::optional<uint32_t> uid = peer_uid(fd);
  close(fd);
  if (uid && *uid != getuid()) return uid;
  return std::nullopt;
}

std::optional<std::string> refusals_due(Refusals& r, Refusals::Clock::time_point now) {
  // With refusals at 0, 10 and 30 seconds, the first is due at once and the other two wait, giving
  // one line with a count of 2 at 60 seconds.
  if (r.unlogged == 0 || (r.logged && now - *r.logged < REFUSAL_LOG_INTERVAL)) return std::nullopt;
  const uint64_t count = std::exchange(r.unlogged, 0);
  r.logged = now;
  if (count == 1) return "refused a message from another user on the local socket";
  return fmt::format("refused {} messages from other users on the local socket", count);
}

std::optional<std::string> refused(Refusals& r, Refusals::Clock::time_point now) {
  ++r.unlogged;
  return refusals_due(r, now);
}

bool listen(QObject* owner, std::function<void(const std::string&)> on_line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = address_of(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    paths::log(fmt::format("could not listen for other copies: {}", std::strerror(errno)));
    close(fd);
    return false;
  }
  auto* server = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  auto handler = std::make_shared<std::function<void(const std::string&)>>(std::move(on_line));
  auto refusals = std::make_shared<Refusals>();
  // The refusals counted since the last line are logged once the interval is
  // over, by a timer started with the first of them.
  auto* flush = new QTimer(owner);
  flush->setSingleShot(true);
  flush->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire before the interval is over
  QObject::connect(flush, &QTimer::timeout, owner, [refusals] {
    if (auto line = refusals_due(*refusals, Refusals::Clock::now())) paths::log(*line);
  });
  QObject::connect(server, &QSocketNotifier::activated, owner, [fd, owner, handler, refusals, flush] {
    int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) return;
    // An unreadable user id is an empty optional, which is unequal to every id, so that peer is
    // refused too.
    if (peer_uid(peer) != getuid()) {
      close(peer);
      const auto now = Refusals::Clock::now();
      // When no line is due, an earlier one has set logged, so it can be read here. The wait is
      // rounded up: cut short by a fraction, the timer could find nothing due and leave the count
      // unlogged.
      if (auto line = refused(*refusals, now)) paths::log(*line);
      else if (!flush->isActive())
        flush->start(std::chrono::ceil<std::chrono::milliseconds>(*refusals->logged + REFUSAL_LOG_INTERVAL - now));
      return;
    }
    auto* reader = new QSocketNotifier(peer, QSocketNotifier::Read, owner);
    auto buffer = std::make_shared<std::string>();
    QObject::connect(reader, &QSocketNotifier::activated, owner, [peer, reader, buffer, handler] {
      char buf[1024];
      for (;;) {
        ssize_t n = read(peer, buf, sizeof buf);
        if (n > 0) {
          buffer->append(buf, static_cast<size_t>(n));
          if (buffer->size() > MAX_LINE) break;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        break;  // end of stream or error
      }
      // Disabled before close, since the descriptor number may be reused at once, and deleted
      // later because this runs inside the reader's own signal.
      reader->setEnabled(false);
      reader->deleteLater();
      close(peer);
      // The limit counts all bytes of the connection, not one line; past it not even the complete
      // lines are handed over.
      if (buffer->size() > MAX_LINE) return;
      size_t start = 0;
      while (start < buffer->size()) {
        size_t end = buffer->find('\n', start);
        // A last line without its newline still counts, so a peer may simply close after writing.
        if (end == std::string::npos) end = buffer->size();
        (*handler)(buffer->substr(start, end - start));
        start = end + 1;
      }
    });
  });
  return true;
}

#ifdef QUARLOX_TEST_BUILD
namespace {
std::map<std::string, std::function<void(const std::string&)>>& test_commands() {
  static auto* m = new std::map<std::string, std::function<void(const std::string&)>>;
  return *m;
}
}  // namespace

void register_test_command(std::string name, std::function<void(const std::string&)> run) {
  test_commands()[std::move(name)] = std::move(run);
}

// For "test open a b" the name is open and the argument is a b; without a second space the
// argument is empty. An unknown name still returns true, as the line was meant as a test command.
bool run_test_command(const std::string& line) {
  if (!line.starts_with("test ")) return false;
  std::string rest = line.substr(5);
  size_t space = rest.find(' ');
  std::string name = rest.substr(0, space);
  std::string argument = space == std::string::npos ? std::string() : rest.substr(space + 1);
  auto it = test_commands().find(name);
  if (it != test_commands().end()) {
    paths::log(fmt::format("test command {}", name));
    it->second(argument);
  } else {
    paths::log(fmt::format("unknown test command {}", name));
  }
  return true;
}
#endif

}  // namespace instance
