// The app's HTTP/1.1 client: one blocking exchange on the calling thread,
// through libcurl, with the rules every caller relies on (user agent, one
// time-out for the whole exchange, our own redirect loop, statuses returned as
// answers, a bounded body, TLS checked against the system's certificates).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

inline constexpr std::string_view USER_AGENT = "Quarlox/" QUARLOX_VERSION;

// How a client is configured; one value serves any number of exchanges.
struct Client {
  std::string user_agent{USER_AGENT};
  // Covers the whole exchange, every redirect included: name look-up,
  // connecting, sending and reading the last byte of the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Redirects followed at most; 0 returns a 3xx answer unchanged.
  unsigned max_redirects = 0;
  // The largest answer body read, counted as it arrives.
  size_t body_limit = 10'485'760;
#ifdef QUARLOX_TEST_BUILD
  // Extra trust for loopback tests; when empty, the file named by
  // QUARLOX_TEST_CA_FILE is used when that is set. Release builds trust only
  // the system's certificates.
  std::string ca_file;
#endif
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order, after Content-Type. They go only to the origin
  // (scheme, host and port) of `url`: a redirect elsewhere drops them.
  std::vector<Header> headers;
  // Sent with a body only ("Content-Type: {}"); empty sends none.
  std::string content_type;
  std::string body;
  // The body carries a credential (a form field such as a user hash): a 307
  // or 308 redirect to another origin, which would repeat the body there,
  // fails instead.
  bool credential_in_body = false;
  // Replaces the client's body limit for this exchange.
  std::optional<size_t> body_limit;
};

struct Response {
  uint16_t status = 0;
  std::string body;
  // The address that gave this answer (after any redirects).
  std::string url;
};

// Why an exchange gave no answer, sorted by what a caller can do about it.
enum class Failure : uint8_t {
  // The request could not be built: the address (not http or https, no
  // host, unparsable) or a header name or value was refused. Nothing was sent.
  Unbuildable,
  // Nothing reached the host: the name was not found, the connection or its
  // TLS handshake failed, a proxy refused the tunnel, or the time ran out
  // while resolving or connecting. Safe to try again.
  Unreachable,
  // The request may have reached the host but no answer came back: an I/O or
  // protocol error, a time-out after connecting, too many redirects, or a
  // redirect from https to plain http.
  NoAnswer,
  // An answer began but its body could not be read whole: over the limit, or
  // the connection broke off.
  BodyUnreadable,
};

struct Error {
  Failure kind = Failure::NoAnswer;
  std::string message;  // the client's own text, no secrets in it
  // The answer's status when one arrived (BodyUnreadable), else 0.
  uint16_t status = 0;
  // The body passed the limit (BodyUnreadable).
  bool too_large = false;
};

using Outcome = std::expected<Response, Error>;

// Runs one exchange on the calling thread and blocks until it is over.
Outcome send(const Client& client, Request request);

// A header name is an HTTP token; a value holds TAB and bytes from 0x20 up,
// except 0x7F. Anything else (CR and LF above all) is refused before sending.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The parts of an absolute http or https address, or why it is refused.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
  uint16_t port = 0;   // the default port when the address gives none
  bool operator==(const Origin&) const = default;
};
std::expected<Origin, std::string> origin_of(std::string_view url);

// Sorts a libcurl result code into a failure kind. `connected` tells whether
// the connection (and its TLS handshake) was made; `answer_began` whether a
// status line arrived. Exposed for tests.
Failure classify(int curl_code, bool connected, bool answer_began);

// One step of the redirect loop: the request that follows an answer `status`
// with the absolute address `location`, from the origin `here` of a request
// first sent to `first`. 301, 302 and 303 turn into a GET without a body; 307
// and 308 repeat the request. Refused: a target that is not http or https,
// a step from https down to http, and a 307 or 308 that would carry a
// credential in the body to another origin. Exposed for tests.
std::expected<Request, Error> redirected(Request r, const Origin& first, const Origin& here, uint16_t status,
                                         std::string_view location);

}  // namespace http
