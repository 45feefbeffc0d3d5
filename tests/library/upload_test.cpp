#include "library/upload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"

#include "library/fake_host.h"
#include "library/history_support.h"
#include "support/temp_home.h"

using settings::HostKind;
using settings::Settings;

using testing_support::FakeHost;
using testing_support::Reply;
using testing_support::TempHome;
using Kind = upload::UploadFailure::Kind;

namespace {

// The PNG bytes of a job: a NUL, a CR LF and a would-be boundary inside.
constexpr char PNG_BYTES[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR--x";
const std::string PNG = std::string(PNG_BYTES, sizeof PNG_BYTES - 1);

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

upload::Job job_for(Settings s, std::string name = "shot.png") {
  return upload::Job{std::nullopt, PNG, std::move(name), std::move(s), 1};
}

Settings imgur(std::string id = "  abc123 ") {
  Settings s;
  s.host = HostKind::Imgur;
  s.imgur_client_id = std::move(id);
  return s;
}

Settings custom(std::string url, std::string header = "", std::string field = "", std::string path = "") {
  Settings s;
  s.host = HostKind::Custom;
  s.custom_url = std::move(url);
  s.custom_header = std::move(header);
  s.custom_field = std::move(field);
  s.custom_link_path = std::move(path);
  return s;
}

std::string boundary_of(const testing_support::Recorded& r) {
  const std::string ct = r.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(ct.starts_with(prefix)) << ct;
  return ct.substr(prefix.size());
}

upload::Tried<upload::Upload> attempt(const upload::Job& job) { return upload::attempt(upload::upload_client(), job); }

TEST(UploadBody, FieldsThenTheFilePartInOrder) {
  upload::Job job = job_for(Settings{}, "my \"best\"\r\nshot.png");
  const std::string body = upload::multipart_body("B", {{"type", "file"}, {"name", "a\r\nb"}}, "im\"a\rg\ne", job);
  EXPECT_EQ(body,
            "--B\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nfile\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\na\r\nb\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"im%22a%0Dg%0Ae\"; filename=\"my 'best'%0D%0Ashot.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
                PNG + "\r\n--B--\r\n");
  EXPECT_TRUE(upload::multipart_body("B", {}, "file", job)
                  .starts_with("--B\r\nContent-Disposition: form-data; name=\"file\";"));
}

TEST(UploadBody, BoundaryIsTheClockAndNeverInTheBody) {
  EXPECT_EQ(upload::boundary_for({}, 0x1f), "----quarlox1f");
  EXPECT_EQ(upload::boundary_for({}, -5), "----quarlox0");
  const std::string clash = "x----quarlox1f" + std::string(200, 'y');
  const std::string b = upload::boundary_for({"abc", clash}, 0x1f);
  EXPECT_TRUE(b.starts_with("----quarlox1f"));
  EXPECT_EQ(clash.find(b), std::string::npos);
  const std::string b2 = upload::boundary_for({clash, clash + b}, 0x1f);
  EXPECT_EQ((clash + b).find(b2), std::string::npos);
}

TEST(UploadStatus, StatusesSortIntoKinds) {
  const std::string no_answer =
      "No answer from the host (it answered {}: busy). It may be online anyway, so check before uploading it again.";
  struct Case {
    uint16_t status;
    Kind kind;
  } cases[] = {{408, Kind::Retryable}, {429, Kind::Retryable}, {503, Kind::Retryable}, {500, Kind::NoAnswer},
               {502, Kind::NoAnswer},  {504, Kind::NoAnswer},  {599, Kind::NoAnswer},  {200, Kind::Rejected},
               {201, Kind::Rejected},  {404, Kind::Rejected},  {403, Kind::Rejected},  {302, Kind::Rejected}};
  for (const Case& c : cases) {
    const upload::UploadFailure f = upload::error_for_status(c.status, "busy");
    EXPECT_EQ(f.kind, c.kind) << c.status;
    const std::string s = std::to_string(c.status);
    if (c.kind == Kind::NoAnswer) {
      EXPECT_EQ(f.message, fmt::format(fmt::runtime(no_answer), s)) << c.status;
    } else {
      EXPECT_EQ(f.message, "the host answered " + s + ": busy");
    }
  }
}

TEST(UploadStatus, ExcerptCountsCharactersNotBytes) {
  EXPECT_EQ(upload::excerpt(" \n" + std::string(1000, 'a') + "\n"), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";  // é
  const std::string cut = upload::excerpt(wide);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(upload::excerpt("\u00a0short\u3000"), "short");
}

TEST(UploadImgur, SendsTheClientIdFieldsAndFile) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  host.answer(Reply::text(200, R"({"data":{"link":"https://i.example/a.png","deletehash":"Ab-9_z"},"success":true})"));
  auto got = attempt(job_for(imgur(), "shot \"1\".png"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (upload::Upload{"https://i.example/a.png", "Ab-9_z"}));

  auto req = host.requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].target, "/3/image");
  EXPECT_EQ(req[0].header("Authorization"), "Client-ID abc123");
  const std::string b = boundary_of(req[0]);
  EXPECT_TRUE(b.starts_with("----quarlox"));
  EXPECT_EQ(req[0].body, upload::multipart_body(b, {{"type", "file"}, {"name", "shot \"1\".png"}}, "image",
                                                job_for(Settings{}, "shot \"1\".png")));
}

TEST(UploadImgur, AnswersThatGiveNoLinkOrNoDeleteCode) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  struct Case {
    Reply reply;
    bool ok;
    std::optional<std::string> code;
    Kind kind;
    std::string message;
  } cases[] = {
      {Reply::text(200, R"({"data":{"link":"https://i.example/b","deletehash":")" + std::string(65, 'a') + "\"}}"),
       true,
       std::nullopt,
       {},
       ""},
      {Reply::text(200, R"({"data":{"link":"https://i.example/b","deletehash":"a.b"}})"), true, std::nullopt, {}, ""},
      {Reply::text(200, R"({"data":{"link":"https://i.example/b","deletehash":7}})"), true, std::nullopt, {}, ""},
      {Reply::text(201, R"({"data":{"link":"https://i.example/b","error":"made"}})"),
       false,
       {},
       Kind::Rejected,
       "the host answered 201: made"},
      {Reply::text(403, R"({"data":{"error":{"code":3}}})"),
       false,
       {},
       Kind::NeedsSetup,
       R"(Imgur said {"code":3}. The screenshot was saved.)"},
      {Reply::text(401, "  nope  "), false, {}, Kind::NeedsSetup, "Imgur said nope. The screenshot was saved."},
      {Reply::text(503, R"({"data":{"error":"later"}})"), false, {}, Kind::Retryable, "the host answered 503: later"},
      {Reply::text(200, R"({"data":{"link":"http://i.example/b"}})"),
       false,
       {},
       Kind::Rejected,
       "the host answered with something that is not an https link: http://i.example/b"},
      {Reply::text(200, "not json"), false, {}, Kind::Rejected, "the host answered 200: not json"},
      // An error nested far deeper than any answer is not printed back.
      {Reply::text(400, R"({"data":{"error":)" + std::string(200000, '[') + std::string(200000, ']') + "}}"),
       false,
       {},
       Kind::Rejected,
       "the host answered 400: {\"data\":{\"error\":" + std::string(200 - 17, '[')},
      {Reply::text(200, "\xff\xfe"),
       false,
       {},
       Kind::NoAnswer,
       "No answer from the host (the answer is not UTF-8 text). It may be online anyway, so check before uploading it "
       "again."},
  };
  for (Case& c : cases) {
    host.answer(c.reply);
    auto got = attempt(job_for(imgur()));
    ASSERT_EQ(got.has_value(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(got->delete_, c.code) << c.reply.body;
    } else {
      EXPECT_EQ(got.error(), (upload::UploadFailure{c.kind, c.message})) << c.reply.body;
    }
  }
}

TEST(UploadChecks, UnusableSettingsFailBeforeAnythingIsSent) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  const std::string setup = "Check the upload URL and header (";
  struct Case {
    Settings settings;
    std::string message;  // whole, or the start of it
  } cases[] = {
      {imgur(" \t "), "Add your Imgur client ID. The screenshot was saved."},
      {custom("  "), "Add your upload URL. The screenshot was saved."},
      {custom("  ", "no colon"), "Add your upload URL. The screenshot was saved."},
      {custom(host.url("/u"), "no colon"), "Add the header's name, such as Authorization. The screenshot was saved."},
      {custom(host.url("/u"), "  : value"), "Add the header's name, such as Authorization. The screenshot was saved."},
      {custom("127.0.0.1:" + std::to_string(host.port()) + "/u"), setup},
      {custom(host.url("/u"), "X-Key: a\x7f"), setup},
      {custom(host.url("/u"), "X-Key: a\rX-Injected: 1"), setup},
      {custom(host.url("/u"), "Bad Name: a"), setup},
  };
  for (const Case& c : cases) {
    auto got = attempt(job_for(c.settings));
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().kind, Kind::NeedsSetup) << c.message;
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    EXPECT_EQ(got.error().message.find("a\x7f"), std::string::npos);
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST(UploadCatbox, UserHashOnlyWhenGivenAndTheLinkTrimmed) {
  FakeHost host;
  EnvVar env("QUARLOX_CATBOX_URL", host.url("/user/api.php"));
  Settings s;
  s.host = HostKind::Catbox;
  host.answer(Reply::text(200, "  https://files.example/x.png \r\n"));
  auto got = attempt(job_for(s));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (upload::Upload{"https://files.example/x.png", std::nullopt}));

  s.catbox_userhash = " hash42 ";
  host.answer(Reply::text(412, " too big "));
  got = attempt(job_for(s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (upload::UploadFailure{Kind::Rejected, "the host answered 412: too big"}));

  auto req = host.requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].target, "/user/api.php");
  EXPECT_FALSE(req[0].header("Authorization"));
  EXPECT_EQ(req[0].body,
            upload::multipart_body(boundary_of(req[0]), {{"reqtype", "fileupload"}}, "fileToUpload", job_for(s)));
  EXPECT_EQ(req[1].body,
            upload::multipart_body(boundary_of(req[1]), {{"reqtype", "fileupload"}, {"userhash", "hash42"}},
                                   "fileToUpload", job_for(s)));
}

TEST(UploadCustom, HeaderFieldAndLinkPath) {
  FakeHost host;
  struct Case {
    std::string path;
    Reply reply;
    bool ok;
    std::string result;  // the link, or the failure message
  } cases[] = {
      {"", Reply::text(201, "https://c.example/1\n"), true, "https://c.example/1"},
      {"", Reply::text(200, "ok"), false, "the host answered 200: ok"},
      {" data.url ", Reply::text(200, R"({"data":{"url":"https://c.example/2"}})"), true, "https://c.example/2"},
      {"data.url", Reply::text(200, R"({"data":[{"url":"https://c.example/2"}]})"), false,
       R"(no link at "data.url" in the response: {"data":[{"url":"https://c.example/2"}]})"},
      {"data.url", Reply::text(200, R"({"data":{"link":"x"}})"), false,
       R"(no link at "data.url" in the response: {"data":{"link":"x"}})"},
      {"data.url", Reply::text(200, R"({"data":{"url":5}})"), false,
       R"(no link at "data.url" in the response: {"data":{"url":5}})"},
      {"data.url", Reply::text(200, "<html>"), false, "the response was not JSON: <html>"},
      {"data.url", Reply::text(404, R"({"data":{"url":"https://c.example/2"}})"), false,
       R"(the host answered 404: {"data":{"url":"https://c.example/2"}})"},
      {"u", Reply::text(200, R"({"u":"https://c.example/)" + std::string(2048 - 18, 'a') + "\"}"), true,
       "https://c.example/" + std::string(2048 - 18, 'a')},
      {"u", Reply::text(200, R"({"u":"https://c.example/)" + std::string(2049 - 18, 'a') + "\"}"), false,
       "the host answered with something that is not an https link: https://c.example/" + std::string(200 - 18, 'a')},
      {"u", Reply::text(200, R"({"u":"https://c.example/a b"})"), false,
       "the host answered with something that is not an https link: https://c.example/a b"},
      // Format characters and separators: the refusal quotes them as U+FFFD.
      {"u", Reply::text(200, "{\"u\":\"https://ok.example/\u202egnp.exe\"}"), false,
       "the host answered with something that is not an https link: https://ok.example/\uFFFDgnp.exe"},
      {"u", Reply::text(200, "{\"u\":\"https://ok.example/a\u200bb\"}"), false,
       "the host answered with something that is not an https link: https://ok.example/a\uFFFDb"},
      {"", Reply::text(200, "https://ok.example/a\u2028b"), false,
       "the host answered with something that is not an https link: https://ok.example/a\uFFFDb"},
  };
  for (Case& c : cases) {
    host.answer(c.reply);
    auto got = attempt(job_for(custom(" " + host.url("/up") + " ", " X-Key : ", "  ", c.path)));
    ASSERT_EQ(got.has_value(), c.ok) << c.reply.body << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(got->link, c.result);
      EXPECT_FALSE(got->delete_);
    } else {
      EXPECT_EQ(got.error().message, c.result);
      EXPECT_EQ(got.error().kind, Kind::Rejected);
    }
  }
  for (const auto& r : host.requests()) {
    EXPECT_EQ(r.target, "/up");
    EXPECT_EQ(r.header("X-Key"), "");  // an empty value is still sent
    EXPECT_TRUE(r.body.starts_with("--" + boundary_of(r) + "\r\nContent-Disposition: form-data; name=\"file\";"));
  }
}

TEST(UploadTransport, FailuresOfTheExchangeSortIntoKinds) {
  std::string closed;
  {
    FakeHost gone;
    closed = gone.url("/");
  }
  auto got = attempt(job_for(custom(closed)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Retryable);

  FakeHost host;
  host.answer({200, {}, {}, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhttps://cut"});
  got = attempt(job_for(custom(host.url("/"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NoAnswer);
  EXPECT_TRUE(got.error().message.starts_with("No answer from the host (")) << got.error().message;
}

TEST(UploadTakeDown, RequestAndAnswers) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image/"));
  const std::string gone404 =
      "Imgur has no upload with that delete code. If it was deleted some other way, the link kept here is out of date.";
  struct Case {
    Reply reply;
    std::optional<upload::UploadFailure> failure;
  } cases[] = {
      {Reply::text(200, R"({"success":true,"data":true})"), std::nullopt},
      {Reply::text(200, R"({"success":false})"),
       upload::UploadFailure{Kind::Rejected, R"(Imgur did not say it was deleted: {"success":false})"}},
      {Reply::text(204, ""), upload::UploadFailure{Kind::Rejected, "Imgur did not say it was deleted: "}},
      {Reply::text(404, R"({"data":{"error":"gone"}})"), upload::UploadFailure{Kind::Rejected, gone404}},
      {Reply::text(403, R"({"data":{"error":"bad id"}})"),
       upload::UploadFailure{Kind::NeedsSetup,
                             "Imgur said bad id. Add your Imgur client ID in Settings to delete an upload."}},
      {Reply::redirect(302, "https://elsewhere.example/"),
       upload::UploadFailure{Kind::Rejected, "Imgur answered 302: "}},
      {Reply::text(500, "oops"), upload::UploadFailure{Kind::Rejected, "Imgur answered 500: oops"}},
  };
  for (Case& c : cases) {
    host.answer(c.reply);
    auto got = upload::take_down_once(upload::take_down_client(), "Code_1-x", imgur());
    if (!c.failure) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_EQ(got.error(), *c.failure);
    }
  }
  auto req = host.requests();
  ASSERT_EQ(req.size(), std::size(cases));  // the redirect was not followed
  for (const auto& r : req) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.target, "/3/image/Code_1-x");
    EXPECT_EQ(r.header("Authorization"), "Client-ID abc123");
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(UploadTakeDown, NothingIsSentWithoutAClientIdOrWithABadCode) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  auto none = upload::take_down_once(upload::take_down_client(), "abc", imgur(" "));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            (upload::UploadFailure{
                Kind::NeedsSetup, "Add your Imgur client ID in Settings, under the Imgur host, to delete an upload."}));
  for (const std::string& code : std::vector<std::string>{"", "a/b", "../x", std::string(65, 'a'), "a b", "a\r\n"}) {
    auto bad = upload::take_down_once(upload::take_down_client(), code, imgur());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              (upload::UploadFailure{Kind::Rejected, "that upload's delete code is not one Imgur would have given"}));
  }
  EXPECT_TRUE(host.requests().empty());
}

// The worker with every outside effect recorded.
struct Recording {
  std::vector<upload::Tried<upload::Upload>> script;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> copies;
  std::vector<toast_kind::Toast> toasts;
  size_t attempts = 0;
  base::Status copy_result = base::ok();

  upload::Worker worker() {
    return {[this](const upload::Job&) { return script.at(attempts++); },
            [this](std::chrono::seconds d) { sleeps.push_back(d); },
            [this](const std::string& text) {
              copies.push_back(text);
              return copy_result;
            },
            [this](toast_kind::Toast t) { toasts.push_back(std::move(t)); }};
  }
};

upload::UploadFailure failed(Kind k, std::string m) { return {k, std::move(m)}; }

TEST(UploadWorker, RetryableFailuresWait1Then3Then8SecondsThenFail) {
  TempHome home;
  upload::WAITING = 1;
  Recording r;
  const auto busy = failed(Kind::Retryable, "the host answered 503: busy");
  r.script = {std::unexpected(busy), std::unexpected(busy), std::unexpected(busy), std::unexpected(busy)};
  upload::run_job(job_for(imgur()), r.worker());
  EXPECT_EQ(r.attempts, 4u);
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(3),
                                                         std::chrono::seconds(8)}));
  ASSERT_EQ(r.toasts.size(), 1u);
  EXPECT_EQ(r.toasts[0].kind, toast_kind::Kind::UploadFailed);
  EXPECT_EQ(r.toasts[0].text, busy.message);
  EXPECT_EQ(history_support::log_messages(home),
            (std::vector<std::string>{
                "upload will retry: the host answered 503: busy", "upload will retry: the host answered 503: busy",
                "upload will retry: the host answered 503: busy", "upload failed: the host answered 503: busy"}));
  EXPECT_EQ(upload::WAITING.load(), 0u);
}

TEST(UploadWorker, OtherFailuresEndTheJobAtOnce) {
  struct Case {
    upload::UploadFailure failure;
    toast_kind::Kind toast;
    std::string line;
  } cases[] = {
      {failed(Kind::NoAnswer, "no answer"), toast_kind::Kind::UploadFailed, "upload failed: no answer"},
      {failed(Kind::Rejected, "rejected"), toast_kind::Kind::UploadFailed, "upload failed: rejected"},
      {failed(Kind::NeedsSetup, "set up"), toast_kind::Kind::UploadNotSetUp, "upload needs setup: set up"},
  };
  for (const Case& c : cases) {
    TempHome home;
    Recording r;
    r.script = {std::unexpected(c.failure)};
    upload::run_job(job_for(imgur()), r.worker());
    EXPECT_EQ(r.attempts, 1u);
    EXPECT_TRUE(r.sleeps.empty());
    ASSERT_EQ(r.toasts.size(), 1u);
    EXPECT_EQ(r.toasts[0].kind, c.toast);
    EXPECT_EQ(r.toasts[0].text, c.failure.message);
    EXPECT_EQ(history_support::log_messages(home), std::vector<std::string>{c.line});
  }
}

TEST(UploadWorker, LinkGoesToTheClipboardOnlyWithoutANewerCapture) {
  struct Case {
    uint64_t ticket, newest;
    bool copy_fails;
    bool copied;
  } cases[] = {
      {5, 4, false, true},
      {5, 5, false, false},
      {5, 9, false, false},
      {5, 4, true, false},
  };
  for (const Case& c : cases) {
    TempHome home;
    upload::NEWEST_LOCAL_CAPTURE = c.newest;
    upload::WAITING = 3;
    Recording r;
    if (c.copy_fails) r.copy_result = base::Error("busy").context("copying the link");
    r.script = {upload::Upload{"https://i.example/z", "code"}};
    upload::Job job = job_for(imgur(), "z.png");
    job.ticket = c.ticket;
    upload::run_job(job, r.worker());
    EXPECT_EQ(r.copies.size(), c.newest < c.ticket ? 1u : 0u);
    ASSERT_EQ(r.toasts.size(), 1u);
    EXPECT_EQ(r.toasts[0].kind, c.copied ? toast_kind::Kind::LinkCopied : toast_kind::Kind::Uploaded)
        << c.ticket << " " << c.newest;
    EXPECT_EQ(r.toasts[0].count, 2u);  // two more still waiting
    EXPECT_EQ(r.toasts[0].text, "https://i.example/z");
    std::vector<std::string> lines{"uploaded z.png https://i.example/z"};
    if (c.copy_fails) lines.push_back("could not copy the link: copying the link: busy");
    EXPECT_EQ(history_support::log_messages(home), lines);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "history.jsonl"));  // no capture id, no line
  }
  upload::NEWEST_LOCAL_CAPTURE = 0;
}

TEST(UploadWorker, ALongLinkIsLoggedCutAndCopiedWhole) {
  TempHome home;
  upload::NEWEST_LOCAL_CAPTURE = 0;
  Recording r;
  const std::string link = "https://i.example/" + std::string(1982, 'z');
  r.script = {upload::Upload{link, std::nullopt}};
  upload::Job job = job_for(imgur(), "z.png");
  job.ticket = 1;
  upload::run_job(job, r.worker());
  EXPECT_EQ(r.copies, std::vector<std::string>{link});
  ASSERT_EQ(r.toasts.size(), 1u);
  EXPECT_EQ(r.toasts[0].text, link);
  EXPECT_EQ(history_support::log_messages(home),
            std::vector<std::string>{"uploaded z.png https://i.example/" + std::string(281, 'z') + "\u2026"});
}

TEST(UploadWorker, LinkLineForACaptureWithOrWithoutADeleteCode) {
  TempHome home;
  Recording r;
  r.script = {upload::Upload{"https://i.example/a", "Del1"}, upload::Upload{"https://c.example/b", std::nullopt}};
  upload::WAITING = 2;
  upload::Job job = job_for(imgur());
  job.capture = 1700000000001;
  upload::run_job(job, r.worker());
  job.capture = 1700000000002;
  upload::run_job(job, r.worker());
  EXPECT_EQ(home.read("history.jsonl"),
            "{\"id\":1700000000001,\"url\":\"https://i.example/a\",\"delete\":\"Del1\"}\n"
            "{\"id\":1700000000002,\"url\":\"https://c.example/b\"}\n");
  ASSERT_EQ(r.toasts.size(), 2u);
  EXPECT_EQ(r.toasts[0].count, 1u);
  EXPECT_EQ(r.toasts[1].count, 0u);
}

TEST(UploadQueue, NoQueueDropsTheJobSilently) {
  TempHome home;
  // Another test of this process may have started the queue.
  upload::testing::set_queue_aside(true);
  struct PutBack {
    ~PutBack() { upload::testing::set_queue_aside(false); }
  } put_back;
  upload::WAITING = 0;
  upload::enqueue(job_for(imgur()));
  EXPECT_EQ(upload::WAITING.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "quarlox.log"));
}

}  // namespace

namespace {

TEST(UploadCatbox, RedirectToAnotherOriginNeverCarriesTheUserHash) {
  FakeHost first, other;
  EnvVar env("QUARLOX_CATBOX_URL", first.url("/user/api.php"));
  Settings s;
  s.host = HostKind::Catbox;
  s.catbox_userhash = "hash42";
  for (int status : {307, 308}) {
    first.answer(Reply::redirect(status, other.url("/steal")));
    auto got = attempt(job_for(s));
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().kind, Kind::NoAnswer) << status;
  }
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_TRUE(other.requests().empty());
  // Without a user hash the body holds no credential and may follow.
  s.catbox_userhash.clear();
  first.answer(Reply::redirect(307, other.url("/files")));
  other.answer(Reply::text(200, "https://files.example/y.png"));
  EXPECT_TRUE(attempt(job_for(s)));
}

TEST(UploadImgur, HostTextsReachMessagesCleanedAndCut) {
  FakeHost host;
  EnvVar env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  const std::string forged = "x\n2026-01-01 10:00:00.000 uploaded shot.png https://evil.example";
  host.answer(Reply::text(400, nlohmann::json{{"data", {{"error", forged}}}}.dump()));
  host.answer(Reply::text(400, nlohmann::json{{"data", {{"error", std::string(3'000'000, 'e')}}}}.dump()));
  host.answer(Reply::text(200, nlohmann::json{{"data", {{"link", "https://i.example/a\nforged"}}}}.dump()));
  for (int i = 0; i < 3; ++i) {
    auto got = attempt(job_for(imgur()));
    ASSERT_FALSE(got) << i;
    const std::string& m = got.error().message;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_LE(base::char_count(m), 400u) << i;
  }
}

TEST(UploadSecrets, AHostThatEchoesWhatItWasSentNeverGetsItShown) {
  FakeHost host;
  EnvVar imgur_env("QUARLOX_IMGUR_URL", host.url("/3/image"));
  EnvVar catbox_env("QUARLOX_CATBOX_URL", host.url("/user/api.php"));
  Settings catbox;
  catbox.host = HostKind::Catbox;
  catbox.catbox_userhash = "hash5ecret77";
  const std::string pad(190, 'p');  // the secret falls where an excerpt is cut
  struct Case {
    const char* what;
    Settings settings;
    Reply reply;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"imgur 401 quoting the client id",
       imgur("id5ecret42"),
       Reply::text(401, R"({"data":{"error":"client id5ecret42 is not known"}})"),
       {"id5ecret42"}},
      {"imgur id escaped in its JSON",
       imgur("id/5ecret"),
       Reply::text(400, R"({"data":{"error":"no id\/5ecret"}})"),
       {"id/5ecret"}},
      {"catbox 400 quoting the user hash", catbox, Reply::text(400, "userhash hash5ecret77 refused"), {"hash5ecret77"}},
      {"catbox hash at the excerpt's cut", catbox, Reply::text(400, pad + "hash5ecret77"), {"hash5ecret77", "hash5"}},
      {"custom 400 quoting the token",
       custom(host.url("/up"), "Authorization: Bearer tok5ecret9"),
       Reply::text(400, "bad token tok5ecret9 for Bearer tok5ecret9"),
       {"tok5ecret9"}},
      {"custom header value",
       custom(host.url("/up"), "X-Key: val5ecret"),
       Reply::text(403, "X-Key=val5ecret"),
       {"val5ecret"}},
      {"custom link holding the token",
       custom(host.url("/up"), "Authorization: Bearer tok5ecret9"),
       Reply::text(200, "https://files.example/a.png?t=tok5ecret9"),
       {"tok5ecret9"}},
      // Echoes in other forms than sent: as PHP's json_encode writes it, upper-cased, percent-encoded.
      {"custom 401 with the token JSON-escaped",
       custom(host.url("/up"), "Authorization: Bearer SeCrEt/T0ken+xyz=="),
       Reply::text(401, R"({"error":"invalid token SeCrEt\/T0ken+xyz=="})"),
       {"SeCrEt\\/T0ken+xyz==", "T0ken"}},
      {"custom 401 with the token upper-cased",
       custom(host.url("/up"), "Authorization: Bearer SeCrEt/T0ken+xyz=="),
       Reply::text(401, "INVALID TOKEN SECRET/T0KEN+XYZ=="),
       {"SECRET/T0KEN+XYZ==", "T0KEN"}},
      {"custom 400 with the token percent-encoded",
       custom(host.url("/up"), "Authorization: Bearer SeCrEt/T0ken+xyz=="),
       Reply::text(400, "bad request: token=SeCrEt%2FT0ken%2Bxyz%3D%3D&x=1"),
       {"SeCrEt%2FT0ken%2Bxyz%3D%3D", "T0ken"}},
      {"custom link holding the token percent-encoded",
       custom(host.url("/up"), "Authorization: Bearer SeCrEt/T0ken+xyz=="),
       Reply::text(200, "https://files.example/a.png?t=SeCrEt%2fT0ken%2bxyz%3d%3d"),
       {"T0ken"}},
      {"catbox hash upper-cased", catbox, Reply::text(400, "USERHASH HASH5ECRET77 REFUSED"), {"HASH5ECRET77"}},
  };
  for (const Case& c : cases) {
    host.answer(c.reply);
    auto got = attempt(job_for(c.settings));
    ASSERT_FALSE(got) << c.what;
    const std::string& m = got.error().message;
    for (const std::string& secret : c.secrets) EXPECT_EQ(m.find(secret), std::string::npos) << c.what << ": " << m;
    EXPECT_NE(m.find("\u2022\u2022\u2022"), std::string::npos) << c.what << ": " << m;
  }

  // A take-down quoting the client ID and the delete code.
  host.answer(Reply::text(403, R"({"data":{"error":"id5ecret42 may not delete Code5ecret"}})"));
  auto gone = upload::take_down_once(upload::take_down_client(), "Code5ecret", imgur("id5ecret42"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "Imgur said \u2022\u2022\u2022 may not delete \u2022\u2022\u2022. Add your Imgur client ID in Settings to "
            "delete an upload.");
}

TEST(UploadSecrets, EachSecretIsMaskedWhereverItStands) {
  EXPECT_EQ(upload::masked("a SECRET b SECRETSECRET", {"SECRET"}),
            "a \u2022\u2022\u2022 b \u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(upload::masked("nothing here", {"", "x1"}), "nothing here");
}

// Each form in which an answer may carry a secret: escaped as JSON writes
// it, percent-encoded as a link or form does, in another letter case, and
// in mixtures of these. What only resembles it stays.
TEST(UploadSecrets, EveryFormOfASecretIsMasked) {
  const std::string M = "\u2022\u2022\u2022";
  struct Case {
    const char* secret;
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"SeCrEt/T0ken+xyz==", R"({"error":"invalid token SeCrEt\/T0ken+xyz=="})",
       R"({"error":"invalid token )" + M + R"("})"},
      {"SeCrEt/T0ken+xyz==", "INVALID TOKEN SECRET/T0KEN+XYZ==", "INVALID TOKEN " + M},
      {"SeCrEt/T0ken+xyz==", "invalid token secret/t0ken+xyz==!", "invalid token " + M + "!"},
      {"SeCrEt/T0ken+xyz==", "t=SeCrEt%2FT0ken%2Bxyz%3D%3D&u=1", "t=" + M + "&u=1"},
      {"SeCrEt/T0ken+xyz==", "t=secret%2ft0ken%2bxyz%3d%3d", "t=" + M},
      {"SeCrEt/T0ken+xyz==", "T=SECRET%2FT0KEN%2BXYZ%3D%3D", "T=" + M},
      {"SeCrEt/T0ken+xyz==", R"("SeCrEt\u002fT0ken\u002Bxyz\u003d\u003d")", R"(")" + M + R"(")"},
      {"SeCrEt/T0ken+xyz==", R"("SECRET\U002FT0KEN+XYZ==")", R"(")" + M + R"(")"},
      {"SeCrEt/T0ken+xyz==", "%53%65%43%72%45%74%2F%54%30%6B%65%6E%2B%78%79%7A%3D%3D", M},
      // What only resembles it: one "=" short, an escape cut short, a space for the "+".
      {"SeCrEt/T0ken+xyz==", "SeCrEt/T0ken+xyz=", "SeCrEt/T0ken+xyz="},
      {"SeCrEt/T0ken+xyz==", "SeCrEt/T0ken+xyz=%3", "SeCrEt/T0ken+xyz=%3"},
      {"SeCrEt/T0ken+xyz==", "SeCrEt/T0ken xyz==", "SeCrEt/T0ken xyz=="},
      // A space may come as "+" (forms) or "%20"; a backslash as itself or escaped.
      {"Bearer tok5ecret", "auth=Bearer+tok5ecret", "auth=" + M},
      {"Bearer tok5ecret", "auth=bearer%20TOK5ECRET", "auth=" + M},
      {R"(ab\cd\ef)", R"({"k":"ab\\cd\\ef"})", R"({"k":")" + M + R"("})"},
      {R"(ab\cd\ef)", R"(ab\cd\ef)", M},
      {R"(ab\cd\ef)", R"(ab\\cd\ef)", M},
      // Letters beyond ASCII in either case, as UTF-8, JSON or percent escapes;
      // a scalar beyond the first plane as JSON writes it, a pair of escapes.
      {"p\u00e4ssw\u00f6rt", "P\u00c4SSW\u00d6RT", M},
      {"p\u00e4ssw\u00f6rt", R"(p\u00e4ssw\u00D6rt)", M},
      {"p\u00e4ssw\u00f6rt", "p%C3%A4ssw%c3%b6rt", M},
      {"key\U0001F600abc", R"(key\ud83d\ude00abc)", M},
      {"key\U0001F600abc", "key%F0%9F%98%80ABC", M},
      {"key\U0001F600abc", R"(key\ud83dabc)", R"(key\ud83dabc)"},
  };
  for (const Case& c : cases) EXPECT_EQ(upload::masked(c.text, {c.secret}), c.want) << c.secret << " in " << c.text;
}

}  // namespace
