// A loopback HTTP/1.1 host for client tests: it records every request it
// gets and answers from a script, one connection per request.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// handle() fills a record completely before putting it on the list, so a test never sees half a
// request. The body can still be short if the client closed early.
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string head;                                          // the raw request head
  std::string body;

  // The first match wins when a header was sent twice. An absent header gives nullopt, a header
  // with an empty value gives an empty string.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) ++n;
    return n;
  }
};

struct Reply {
  // The order of the fields matters: text() and redirect() fill them by position.
  int status = 200;
  std::string body;
  std::vector<std::string> headers;    // extra "Name: value" lines
  std::string raw;                     // when set, sent instead of a built answer
  std::chrono::milliseconds delay{0};  // held this long before answering

  static Reply text(int status, std::string body) { return {status, std::move(body), {}, {}}; }
  static Reply redirect(int status, std::string location) {
    return {status, {}, {"Location: " + std::move(location)}, {}};
  }
};

// One background thread takes connections in turn, so a delayed reply also holds up the clients
// behind it. The test's thread shares only script_ and requests_ with it, both under mutex_.
class FakeHost {
 public:
  FakeHost() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one; getsockname() then tells
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    stopping_ = true;
    // Closing alone need not wake a thread blocked in accept4(); the shutdown makes it return an
    // error, which ends serve(). The join then waits for a request still being answered, its delay
    // included.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  uint16_t port() const { return port_; }

  // Replies are used up in order, one per request, so queue them before the client asks. With none
  // queued the client gets an empty 200.
  void answer(Reply r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      close(c);
    }
  }

  static bool read_more(int c, std::string& buf) {
    char chunk[65536];
    ssize_t n = recv(c, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void handle(int c) {
    std::string buf;
    size_t end;
    // The head may arrive in pieces. A client that closes before the blank line leaves no record.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(c, buf)) return;
    Recorded r;
    // Keeping the last header's line end means the loop below finds one after each header.
    r.head = buf.substr(0, end + 2);
    size_t pos = r.head.find("\r\n");
    std::string line = r.head.substr(0, pos);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (pos += 2; pos < r.head.size();) {
      size_t next = r.head.find("\r\n", pos);
      std::string h = r.head.substr(pos, next - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
      pos = next + 2;
    }
    std::string body = buf.substr(end + 4);
    // Part of the body may have come with the head; only the rest up to Content-Length is awaited.
    while (body.size() < length)
      if (!read_more(c, body)) break;
    r.body = std::move(body);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests().
      requests_.push_back(std::move(r));
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Slept without the lock, so answer() and requests() do not wait for the delay.
    std::this_thread::sleep_for(reply.delay);
    std::string out = reply.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(reply.status) +
            " Scripted\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const std::string& h : reply.headers) out += h + "\r\n";
      out += "\r\n" + reply.body;
    }
    for (size_t sent = 0; sent < out.size();) {
      // A send may take only part of the bytes. MSG_NOSIGNAL turns a client that hung up into an
      // error instead of a signal that ends the test program.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

}  // namespace testing_support
