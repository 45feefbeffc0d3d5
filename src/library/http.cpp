/*
 * Makes one HTTP exchange through libcurl's easy interface, turning each outcome into either a
 * response or a sorted error. send() parses the address and checks the headers, then loops:
 * perform() makes a single hop on a fresh handle, and a redirect answer passes through
 * redirected(), which rewrites the request or refuses the step. A deadline fixed at the start is
 * shared by the hops, each getting what is left of it. When libcurl reports an error, classify()
 * sorts it by how far the hop got.
 */
#include "library/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#include "base/text.h"

namespace http {

namespace {

// If two threads make their first call together, one runs the set-up and the other waits until it
// is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Copies the text out, since libcurl allocates it and wants it back through curl_free. A missing
// part and an error both come back as an empty string.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses an absolute address without guessing a scheme: "example.com/x"
// is refused, not taken for http.
std::expected<std::pair<Url, Origin>, std::string> parse(std::string_view text) {
  // send() parses before it makes an easy handle, so the set-up done here covers perform() as
  // well.
  global_init();
  Url u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  const std::string owned(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(fmt::format("the address is not usable ({})", curl_url_strerror(rc)));
  Origin o;
  o.scheme = base::ascii_lower(part(u.get(), CURLUPART_SCHEME));
  if (o.scheme != "http" && o.scheme != "https")
    return std::unexpected(std::string("the address is not an http or https address"));
  o.host = base::ascii_lower(part(u.get(), CURLUPART_HOST));
  if (o.host.empty()) return std::unexpected(std::string("the address has no host"));
  const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  o.port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return std::pair{std::move(u), std::move(o)};
}

struct Body {
  std::string* out;
  size_t limit;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t n = size * count;
  // Comparing with the room left cannot overflow, because the stored size never passes the limit.
  // With a limit of 10 and 8 bytes held, 2 more fit and 3 are refused whole.
  if (n > b->limit - b->out->size()) {
    b->over = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  b->out->append(data, n);
  return n;
}

// Sockets are not handed down to child processes started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct Hop {
  Response response;
  std::string redirect;  // the absolute Location of a redirect answer
};

bool names_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (base::eq_ignore_ascii_case(h.name, name)) return true;
  return false;
}

// `url` and `r` must outlive the transfer: libcurl keeps pointers to the URL handle and the body
// instead of copying them. As a parameter, `url` is destroyed after the local `easy` that refers
// to it.
std::expected<Hop, Error> perform(const Client& client, const Request& r, Url url, std::chrono::milliseconds left,
                                  size_t limit) {
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Failure::Unbuildable, "out of memory"});
  CURL* h = easy.get();
  char errors[CURL_ERROR_SIZE] = {};
  Hop hop;
  Body body{&hop.response.body, limit};

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe off the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl still works out the redirect target, which is read below through
  // CURLINFO_REDIRECT_URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  // libcurl takes 0 as no time limit at all, so `left` must be positive; send() gives up before
  // calling with less than 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
#ifdef QUARLOX_TEST_BUILD
  std::string ca = client.ca_file;
  if (ca.empty())
    if (const char* env = std::getenv("QUARLOX_TEST_CA_FILE")) ca = env;
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
#endif

  const bool with_body = !r.body.empty() || r.method == "POST";
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This replaces only the method word. A PUT with a body runs as libcurl's POST under the name
    // PUT; a DELETE without one runs as a GET under the name DELETE.
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (with_body && r.method != "GET" && r.method != "HEAD") {
    // The explicit size lets a body hold NUL bytes, and lets an empty POST go out with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  }

  // libcurl adds Accept to every request and Expect to large bodies, and a
  // form Content-Type to bodies without one; "Name:" removes its own header,
  // "Name;" sends a header with an empty value.
  curl_slist* list = nullptr;
  // curl_slist_append copies the line, so passing a temporary is fine.
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  if (with_body) add(r.content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + r.content_type);
  for (const Header& hd : r.headers) add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  if (!names_header(r.headers, "Expect")) add("Expect:");
  if (!names_header(r.headers, "Accept")) add("Accept:");
  // Owns the finished list until the function returns; libcurl reads it during the transfer
  // without copying it.
  List headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0, proxy_status = 0;
  curl_off_t connect_time = 0, tls_time = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_time);
  if (rc != CURLE_OK) {
    // Checked before classify(), which would see only a write error and could not tell that the
    // limit was the cause.
    if (body.over)
      return std::unexpected(Error{Failure::BodyUnreadable, fmt::format("the answer is larger than {} bytes", limit),
                                   static_cast<uint16_t>(status), true});
    const bool https = base::eq_ignore_ascii_case(part(url.get(), CURLUPART_SCHEME), "https");
    // A status proves a connection. Without one, https needs a finished handshake: TCP connected
    // but a TLS time of 0 counts as not connected, so a time-out there becomes Unreachable.
    const bool connected = status != 0 || (https ? tls_time > 0 : connect_time > 0);
    std::string message = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
    // A proxy that answers CONNECT with anything but 2xx refused the tunnel.
    if (proxy_status >= 300) return std::unexpected(Error{Failure::Unreachable, std::move(message)});
    const Failure kind = classify(rc, connected, status != 0);
    return std::unexpected(
        Error{kind, std::move(message), kind == Failure::BodyUnreadable ? static_cast<uint16_t>(status) : uint16_t(0)});
  }
  hop.response.status = static_cast<uint16_t>(status);
  if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    hop.response.url = effective;
  if (char* location = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.redirect = location;
  return hop;
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // fail the test against 0x20.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

std::expected<Origin, std::string> origin_of(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->second);
}

Failure classify(int curl_code, bool connected, bool answer_began) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::Unbuildable;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return Failure::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl gives the same code for a connect time-out and for running
      // out of time later: only the first is sure to have sent nothing.
      return connected ? Failure::NoAnswer : Failure::Unreachable;
    // A connection lost after a 200 status line is BodyUnreadable; the same code with no status
    // yet is NoAnswer.
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING: return answer_began ? Failure::BodyUnreadable : Failure::NoAnswer;
    // The cautious choice for codes not listed: the request may have reached the host.
    default: return Failure::NoAnswer;
  }
}

std::expected<Request, Error> redirected(Request r, const Origin& first, const Origin& here, uint16_t status,
                                         std::string_view location) {
  auto next = origin_of(location);
  if (!next)
    return std::unexpected(Error{Failure::NoAnswer, "the host redirected to an address that is not http or https"});
  // Compared with the previous hop, not the first, so http to https and back to http is refused at
  // the second step.
  if (here.scheme == "https" && next->scheme == "http")
    return std::unexpected(Error{Failure::NoAnswer, "the host redirected from https to plain http"});
  // The caller's headers (credentials among them) stay with their origin;
  // a repeated body would take its credential along, so that step fails.
  if (*next != first && (status == 307 || status == 308) && r.credential_in_body)
    return std::unexpected(
        Error{Failure::NoAnswer, "the host redirected a request holding a credential to another address"});
  // The loop passes on this same request, so headers dropped on the way from A to B stay dropped
  // if B redirects back to A.
  if (*next != first) r.headers.clear();
  if ((status == 301 || status == 302 || status == 303) && r.method != "HEAD") {
    r.method = "GET";
    r.body.clear();
    r.content_type.clear();
  }
  r.url = std::string(location);
  return r;
}

Outcome send(const Client& client, Request r) {
  using clock = std::chrono::steady_clock;
  // A steady clock keeps the deadline right when the system time is changed.
  const auto deadline = clock::now() + client.timeout;
  const size_t limit = r.body_limit.value_or(client.body_limit);

  auto parsed = parse(r.url);
  if (!parsed) return std::unexpected(Error{Failure::Unbuildable, std::move(parsed.error())});
  for (const Header& h : r.headers) {
    // The texts are not quoted back: a header value is often a secret.
    if (!valid_header_name(h.name))
      return std::unexpected(Error{Failure::Unbuildable, "a header name is not a valid HTTP name"});
    if (!valid_header_value(h.value))
      return std::unexpected(Error{Failure::Unbuildable, "a header value holds a character that is not allowed"});
  }
  if (!valid_header_value(r.content_type))
    return std::unexpected(Error{Failure::Unbuildable, "the content type holds a character that is not allowed"});

  const Origin first = parsed->second;
  Origin here = first;
  Url url = std::move(parsed->first);
  for (unsigned followed = 0;; ++followed) {
    // Rounds down, so 0.6 ms left counts as 0 and ends the exchange.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return std::unexpected(Error{Failure::NoAnswer, fmt::format("no answer within {} ms", client.timeout.count())});
    auto hop = perform(client, r, std::move(url), left, limit);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (client.max_redirects == 0 || !is_redirect(hop->response.status) || hop->redirect.empty())
      return std::move(hop->response);
    // With max_redirects 2, two redirects are followed and a third redirect answer fails here.
    if (followed == client.max_redirects)
      return std::unexpected(Error{Failure::NoAnswer, fmt::format("more than {} redirects", client.max_redirects)});

    auto next = redirected(std::move(r), first, here, hop->response.status, hop->redirect);
    if (!next) return std::unexpected(std::move(next.error()));
    r = std::move(*next);
    auto target = parse(r.url);
    // NoAnswer rather than Unbuildable, because at least one request has already been sent.
    if (!target) return std::unexpected(Error{Failure::NoAnswer, std::move(target.error())});
    here = target->second;
    // perform() consumed the previous handle, so each round needs a new one.
    url = std::move(target->first);
  }
}

}  // namespace http
