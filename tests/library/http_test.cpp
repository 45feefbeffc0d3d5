/*
 * Checks the HTTP client in two ways. The header checks, the origin parser, the sorting of
 * libcurl's failures and the redirect step are called directly with tables of cases and need no
 * connection. Whole exchanges go through http::send to a fake host on this machine, which gives
 * its prepared answers in order and records each request, so a test can compare what was sent with
 * what came back. An HTTP error status counts as an answer, and failures are told apart by their
 * kind.
 */
#include "library/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "library/fake_host.h"

using testing_support::FakeHost;
using testing_support::Reply;

namespace {

// The timeout keeps a stuck exchange from hanging the test run. With 0 redirects the client hands
// back the redirect itself.
http::Client quick_client(unsigned redirects = 10) {
  http::Client c;
  c.timeout = std::chrono::seconds(10);
  c.max_redirects = redirects;
  return c;
}

// The content type has its own field and is not among the headers, so a redirect that drops the
// body can drop it as well.
http::Request post(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

// A space, a colon, a tab or a byte above 0x7f rules out a name but not a value. Line breaks and
// DEL rule out both, since a line break in a value would begin a new header.
TEST(HttpHeaders, NamesAreTokensAndValuesHoldNoControls) {
  struct Case {
    std::string text;
    bool name, value;
  } cases[] = {
      {"Authorization", true, true},
      {"X-Api_Key.1~!", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"Na:me", false, true},
      {"tab\there", false, true},
      {"line\r\nX-Injected: 1", false, false},
      {"lf\nonly", false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::valid_header_name(c.text), c.name) << c.text;
    EXPECT_EQ(http::valid_header_value(c.text), c.value) << c.text;
  }
  // The length is given because the string would otherwise end at the NUL and be the valid value
  // "a".
  EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
}

TEST(HttpOrigin, OnlyAbsoluteHttpAddressesWithAHost) {
  // Scheme and host come out in lower case, the path is left out, and a missing port is filled in
  // from the scheme: 443 for https, 80 for http. That way two addresses can be compared as
  // origins.
  struct Case {
    std::string url;
    bool ok;
    http::Origin origin;
  } cases[] = {
      {"https://api.example.com/3/image", true, {"https", "api.example.com", 443}},
      {"HTTP://Example.COM:8080/x?y#z", true, {"http", "example.com", 8080}},
      {"http://127.0.0.1/", true, {"http", "127.0.0.1", 80}},
      {"example.com/upload", false, {}},
      {"ftp://example.com/x", false, {}},
      {"file:///etc/passwd", false, {}},
      {"https://", false, {}},
      {"https://exa mple.com/", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto o = http::origin_of(c.url);
    // Has to be an ASSERT, as the origin is read from the result just below.
    ASSERT_EQ(o.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(*o, c.origin) << c.url;
    }
  }
}

TEST(HttpClassify, LibcurlFailuresSortIntoKinds) {
  using F = http::Failure;
  // The same libcurl code can mean different things depending on how far the exchange got. A
  // time-out before the connection is Unreachable and one after it is NoAnswer. A receive error
  // becomes BodyUnreadable once the answer has begun. A failed TLS handshake stays Unreachable
  // although the socket was connected, because no request went out.
  struct Case {
    CURLcode code;
    bool connected, began;
    F kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, false, F::Unreachable},
      {CURLE_COULDNT_CONNECT, false, false, F::Unreachable},
      {CURLE_SSL_CONNECT_ERROR, true, false, F::Unreachable},
      {CURLE_PEER_FAILED_VERIFICATION, true, false, F::Unreachable},
      {CURLE_OPERATION_TIMEDOUT, false, false, F::Unreachable},
      {CURLE_OPERATION_TIMEDOUT, true, false, F::NoAnswer},
      {CURLE_OPERATION_TIMEDOUT, true, true, F::NoAnswer},
      {CURLE_SEND_ERROR, true, false, F::NoAnswer},
      {CURLE_GOT_NOTHING, true, false, F::NoAnswer},
      {CURLE_RECV_ERROR, true, false, F::NoAnswer},
      {CURLE_RECV_ERROR, true, true, F::BodyUnreadable},
      {CURLE_PARTIAL_FILE, true, true, F::BodyUnreadable},
      {CURLE_TOO_MANY_REDIRECTS, true, true, F::NoAnswer},
      {CURLE_URL_MALFORMAT, false, false, F::Unbuildable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::classify(c.code, c.connected, c.began), c.kind) << curl_easy_strerror(c.code);
}

TEST(HttpRedirect, EachStepFollowsTheMethodAndOriginRules) {
  const http::Origin https_a{"https", "a.example", 443};
  // 301, 302 and 303 turn the POST into a GET without its body, while 307 and 308 repeat it as it
  // was. The headers survive only on the same scheme, host and port, so port 8443 on the same host
  // already loses them. A step from https down to http, or to another scheme, is refused.
  struct Case {
    uint16_t status;
    std::string location;
    bool ok;
    std::string method;
    bool body_kept, headers_kept;
  } cases[] = {
      {301, "https://a.example/next", true, "GET", false, true},
      {302, "https://a.example/next", true, "GET", false, true},
      {303, "https://a.example/next", true, "GET", false, true},
      {307, "https://a.example/next", true, "POST", true, true},
      {308, "https://a.example/next", true, "POST", true, true},
      {307, "https://b.example/next", true, "POST", true, false},
      {307, "https://a.example:8443/next", true, "POST", true, false},
      {302, "http://a.example/next", false, "", false, false},
      {302, "ftp://a.example/next", false, "", false, false},
  };
  for (const Case& c : cases) {
    http::Request r = post("https://a.example/up", "payload");
    r.headers = {{"Authorization", "Client-ID secret"}};
    auto next = http::redirected(r, https_a, https_a, c.status, c.location);
    ASSERT_EQ(next.has_value(), c.ok) << c.status << " " << c.location;
    if (!c.ok) {
      // The host did respond, but not with anything the caller can use, so a refused step counts
      // as NoAnswer.
      EXPECT_EQ(next.error().kind, http::Failure::NoAnswer);
      continue;
    }
    EXPECT_EQ(next->url, c.location);
    EXPECT_EQ(next->method, c.method) << c.status;
    EXPECT_EQ(next->body.empty(), !c.body_kept) << c.status;
    // A content type without a body would be wrong, so the two go together.
    EXPECT_EQ(next->content_type.empty(), !c.body_kept) << c.status;
    EXPECT_EQ(next->headers.empty(), !c.headers_kept) << c.location;
  }
}

TEST(HttpExchange, SendsOnlyItsOwnHeadersAndTheWholeBody) {
  FakeHost host;
  host.answer(Reply::text(201, "made"));
  // Over 1 MiB, where libcurl would otherwise ask "Expect: 100-continue".
  std::string body(1'200'000, 'x');
  // A NUL near the start shows that the body is sent by its length: handled as a C string it would
  // end after 5 bytes.
  body[5] = '\0';
  http::Request r = post(host.url("/up?x=1"), body);
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs special care. The repeated name must go out twice rather than be
  // merged or overwritten.
  r.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"X-First", "2"}};
  auto answer = http::send(quick_client(), r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "made");

  auto got = host.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.substr(0, got[0].head.find("\r\n")), "POST /up?x=1 HTTP/1.1");
  EXPECT_EQ(got[0].header("User-Agent"), "Quarlox/0.2.7");
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
  // An empty string means the header arrived without a value. A missing header would give no value
  // at all, as the checks on Expect and Accept show.
  EXPECT_EQ(got[0].header("X-Empty"), "");
  EXPECT_EQ(got[0].count("X-First"), 2u);
  EXPECT_FALSE(got[0].header("Expect"));
  EXPECT_FALSE(got[0].header("Accept"));
  EXPECT_EQ(got[0].body, body);
}

TEST(HttpExchange, ErrorStatusesAreAnswersAndDeleteHasNoBody) {
  FakeHost host;
  host.answer(Reply::text(503, "busy"));
  http::Request r;
  r.method = "DELETE";
  r.url = host.url("/3/image/abc");
  auto answer = http::send(quick_client(0), r);
  // A 503 is a complete answer, so the result holds a value and the caller has to look at the
  // status.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "busy");
  auto got = host.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_FALSE(got[0].header("Content-Type"));
  EXPECT_TRUE(got[0].body.empty());
}

TEST(HttpExchange, RefusedRequestsSendNothing) {
  FakeHost host;
  // The last address lacks only its scheme. libcurl would guess http and reach the host, so the
  // client has to refuse it before libcurl sees it.
  struct Case {
    std::string url;
    http::Header header;
  } cases[] = {
      {host.url("/"), {"X-Token", "a\r\nX-Injected: 1"}},
      {host.url("/"), {"X Token", "a"}},
      {host.url("/"), {"X-Token", "a\x7f"}},
      {"127.0.0.1:" + std::to_string(host.port()) + "/", {"X-Token", "a"}},
  };
  for (const Case& c : cases) {
    http::Request r = post(c.url, "b");
    r.headers = {c.header};
    auto answer = http::send(quick_client(), r);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().kind, http::Failure::Unbuildable) << c.header.name;
    // A header value may be a token, so the message must not quote it.
    EXPECT_EQ(answer.error().message.find("a\r"), std::string::npos);
  }
  // A request that was sent and only then reported as failed would show up here.
  EXPECT_TRUE(host.requests().empty());
}

TEST(HttpExchange, BodyLimitHoldsForSizedAndChunkedAnswers) {
  FakeHost host;
  host.answer(Reply::text(200, std::string(100, 'a')));
  // One byte over the limit of 100. The answer before it has exactly 100 and must still pass.
  host.answer(Reply::text(200, std::string(101, 'a')));
  // Two chunks of hex 40, which is 64 bytes each, make 128. No length is announced, so the limit
  // can only be noticed while the body comes in.
  host.answer({200,
               {},
               {},
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') + "\r\n40\r\n" +
                   std::string(64, 'b') + "\r\n0\r\n\r\n"});
  // Promises 100 bytes and delivers 10. This is within the limit, but the body is cut short and
  // fails with the same kind.
  host.answer({200, {}, {}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."});
  http::Client c = quick_client();
  c.body_limit = 100;
  http::Request r;
  r.url = host.url("/");
  auto exact = http::send(c, r);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 100u);
  for (int i = 0; i < 3; ++i) {
    auto failed = http::send(c, r);
    ASSERT_FALSE(failed) << i;
    EXPECT_EQ(failed.error().kind, http::Failure::BodyUnreadable) << i << " " << failed.error().message;
  }
}

TEST(HttpExchange, RedirectLoopKeepsHeadersOnTheirOriginOnly) {
  // The two hosts listen on different ports, which is enough to make them different origins.
  FakeHost first, other;
  first.answer(Reply::redirect(307, first.url("/again")));
  // This step changes two things at once: 302 turns the POST into a GET without a body, and the
  // new origin costs the request its Authorization header.
  first.answer(Reply::redirect(302, other.url("/elsewhere")));
  other.answer(Reply::text(200, "done"));
  http::Request r = post(first.url("/up"), "payload");
  r.headers = {{"Authorization", "Client-ID secret"}};
  auto answer = http::send(quick_client(), r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "done");
  // The answer carries the address it finally came from, not the one first asked for.
  EXPECT_EQ(answer->url, other.url("/elsewhere"));

  auto a = first.requests();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].method, "POST");
  EXPECT_EQ(a[1].target, "/again");
  EXPECT_EQ(a[1].body, "payload");
  EXPECT_EQ(a[1].header("Authorization"), "Client-ID secret");
  auto b = other.requests();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].method, "GET");
  EXPECT_TRUE(b[0].body.empty());
  EXPECT_FALSE(b[0].header("Authorization"));
  EXPECT_FALSE(b[0].header("Content-Type"));
}

TEST(HttpExchange, RedirectsBeyondTheLimitOrWithNoneAllowed) {
  FakeHost host;
  for (int i = 0; i < 4; ++i) host.answer(Reply::redirect(302, host.url("/loop")));
  http::Request r;
  r.url = host.url("/");
  // With no redirects allowed, the 302 is handed over as the answer and is not a failure.
  auto none = http::send(quick_client(0), r);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  // Uses up the other three answers: the first request and two followed steps each get a redirect,
  // and the third one exceeds the limit.
  auto too_many = http::send(quick_client(2), r);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, http::Failure::NoAnswer);
  EXPECT_EQ(host.requests().size(), 4u);  // 1, then the first and 2 followed
}

TEST(HttpExchange, TimeOutAfterConnectingIsNoAnswer) {
  FakeHost host;
  Reply slow = Reply::text(200, "late");
  // The delay is five times the client's 300 ms. The connection itself succeeds, so the host may
  // have acted on the request, which is why this is not Unreachable.
  slow.delay = std::chrono::milliseconds(1500);
  host.answer(slow);
  http::Client c = quick_client();
  c.timeout = std::chrono::milliseconds(300);
  http::Request r;
  r.url = host.url("/");
  auto answer = http::send(c, r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::Failure::NoAnswer) << answer.error().message;
}

TEST(HttpExchange, ClosedPortIsUnreachable) {
  std::string url;
  {
    // The host is gone at the end of this block, which leaves an address whose port was in use a
    // moment ago and now refuses connections.
    FakeHost gone;
    url = gone.url("/");
  }
  http::Request r;
  r.url = url;
  auto answer = http::send(quick_client(), r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::Failure::Unreachable);
  EXPECT_FALSE(answer.error().message.empty());
}

}  // namespace

namespace {

TEST(HttpRedirect, BodyWithACredentialNeverGoesToAnotherOrigin) {
  const http::Origin a{"https", "a.example", 443};
  // Dropping headers is no help when the secret is in the body, so 307 and 308 to another origin
  // are refused outright. 302 and 303 may go there because the GET they turn into has no body.
  struct Case {
    uint16_t status;
    std::string location;
    bool ok;
  } cases[] = {
      {307, "https://b.example/next", false},
      {308, "https://b.example/next", false},
      {307, "https://a.example:8443/next", false},
      {307, "https://a.example/next", true},  // the same origin
      {308, "https://a.example/again", true},
      {302, "https://b.example/next", true},  // turns into a GET without the body
      {303, "https://b.example/next", true},
  };
  for (const Case& c : cases) {
    http::Request r = post("https://a.example/up", "userhash=secret");
    r.credential_in_body = true;
    auto next = http::redirected(r, a, a, c.status, c.location);
    ASSERT_EQ(next.has_value(), c.ok) << c.status << " " << c.location;
    // States the rule itself for each allowed step: either the body is gone or the address is
    // still on the first origin.
    if (next) EXPECT_TRUE(next->body.empty() || next->url.starts_with("https://a.example/")) << c.location;
    else EXPECT_EQ(next.error().kind, http::Failure::NoAnswer);
  }
}

TEST(HttpExchange, AnswerOverTheLimitStillTellsItsStatus) {
  FakeHost host;
  host.answer(Reply::text(404, std::string(101, 'x')));
  host.answer(Reply::text(200, std::string(101, 'x')));
  http::Client c = quick_client(0);
  c.body_limit = 100;
  http::Request r;
  r.url = host.url("/");
  // The statuses stand in the order of the prepared answers.
  for (uint16_t status : {404, 200}) {
    auto got = http::send(c, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::Failure::BodyUnreadable);
    // Tells a body over the limit from one that broke off, as both have the same kind.
    EXPECT_TRUE(got.error().too_large);
    // The status is known before the body is given up, so a caller can still tell a 404 from a
    // success.
    EXPECT_EQ(got.error().status, status);
  }
}

}  // namespace
