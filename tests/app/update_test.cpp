// The feed check, the update state's event handling and the install steps,
// with a test release key, a fake HTTP client and zips built here.
#include "app/update.h"

#include <archive.h>
#include <atomic>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "cards/toast.h"
#include "base/text.h"
#include "support/temp_home.h"

namespace {

using update::Answer;
using update::Event;
using update::Release;
namespace fs = std::filesystem;

// The fake web compares whole addresses as text, so the code under test has to build exactly these
// strings from the feed_base that the fixture sets. FEED ends in a slash because the record's path
// is joined straight onto it.
const std::string FEED = "https://feed.test/releases/";
const std::string RECORD_URL = FEED + "linux/latest.json";
const std::string ZIP_URL = "https://dl.test/Quarlox-0.2.8.zip";

// The public half has the type update::Key, so it can go directly into the update set-up or into
// trusted(). The secret half stays a raw array of the size that libsodium's signing calls expect.
struct KeyPair {
  update::Key pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// Gives the same pair for the same seed byte on every run: the whole seed is filled with that byte
// and the keys are derived from it. Signatures made here are therefore repeatable, and another
// byte (7 and 9 below) gives a properly formed key that the update code was not told about.
KeyPair key_pair(unsigned char seed_byte) {
  // libsodium must be initialised before its other calls. Repeating the call does no harm, so
  // every key made here can go through it without tracking whether it already ran.
  [[maybe_unused]] const int ready = sodium_init();
  KeyPair k;
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seed_byte);
  crypto_sign_seed_keypair(k.pk.data(), k.sk, seed);
  return k;
}

// Built on first use and shared from then on. Being a function rather than a global object, it can
// also serve as the default argument of sign() and bundle() with no concern about initialisation
// order.
const KeyPair& test_key() {
  static const KeyPair k = key_pair(0x42);
  return k;
}

// Makes a detached signature: the 64 raw bytes alone, without the message. The length output is
// passed as null because an Ed25519 signature has a fixed size. Tests that need a faulty signature
// cut, extend or alter this string afterwards.
std::string sign(std::string_view bytes, const KeyPair& k = test_key()) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), k.sk);
  return sig;
}

std::string sha256(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // sodium_bin2hex writes a closing NUL as well, so 32 digest bytes need 64 digits plus one, 65
  // characters in all. The pop_back below takes that NUL off again, and what is left is 64
  // lower-case digits.
  std::string hex(crypto_hash_sha256_BYTES * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), d, sizeof d);
  hex.pop_back();
  return hex;
}

// Pastes the values into the JSON text without escaping them. Tests rely on that: a version passed
// as v\"1 reaches the parser as an escaped quote and comes out as v"1. The additional "notes"
// member shows that a record may carry members the check does not ask for.
std::string record(std::string_view version, std::string_view exe = ZIP_URL,
                   std::string_view digest = "ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34") {
  return fmt::format(R"({{"version": "{}", "exe": "{}", "sha256": "{}", "notes": "x"}})", version, exe, digest);
}

// The answers the fake HTTP client gives, by address.
struct FakeWeb {
  std::map<std::string, base::Result<Answer>> pages;
  // Holds every address asked for, in order, including those that have no page and so end in a
  // failure.
  std::vector<std::string> asked;

  // Replaces an earlier page at the same address, which lets a loop over cases serve a new record
  // on each turn. The empty third member of the answer means that the body arrived whole.
  void serve(const std::string& url, std::string body, long status = 200) {
    pages.insert_or_assign(url, base::Result<Answer>(Answer{status, std::move(body), std::nullopt}));
  }
  void feed(const std::string& rec, const std::string& sig) {
    serve(RECORD_URL, rec);
    serve(RECORD_URL + ".sig", sig);
  }
  // The returned function keeps a pointer to this object, so the FakeWeb must outlive its use by
  // the update code. The fixture sees to it by putting the old set-up back in TearDown, before its
  // members are destroyed. An address without a page acts as a transport failure, not as a 404.
  update::Fetch fetch() {
    return [this](const update::Client&, const std::string& url, size_t limit) -> base::Result<Answer> {
      asked.push_back(url);
      auto it = pages.find(url);
      if (it == pages.end()) return base::fail("Could not resolve host");
      // Works on a copy, so that cutting the body for one caller's limit leaves the stored page
      // whole for the next request.
      auto a = it->second;
      // One byte past the limit is let through so that the caller can tell a full body from one
      // that is too long. With the signature's limit of 65, a 64-byte signature plus "xx" arrives
      // as 66 bytes and is reported as too long, while one plus a line break is 65 bytes, fits,
      // and fails the later test for exactly 64.
      if (a && a->body.size() > limit + 1) a->body.resize(limit + 1);
      return a;
    };
  }
};

// Points the update code at the fake web and the test key; restores after.
class UpdateTest : public ::testing::Test {
 protected:
  // The set-up is copied before anything in it changes, because it is shared by the whole process
  // and TearDown has to put back precisely what was there. The update state is shared in the same
  // way, so it starts out empty here, with no release on offer and no install running.
  void SetUp() override {
    saved_ = update::testing::setup();
    auto& s = update::testing::setup();
    s.fetch = web.fetch();
    s.feed_base = FEED;
    s.key = test_key().pk;
    update::global().set(update::Updates{});
  }
  // Putting the set-up back also drops the fetch function that points into this fixture's web
  // member. Clearing the state keeps an offer or a set installing flag from changing how the next
  // test's events are handled.
  void TearDown() override {
    update::testing::setup() = saved_;
    update::global().set(update::Updates{});
  }
  std::string log() const { return home.read("quarlox.log"); }
  // Returns how often the text occurs, not just whether it does, since several tests turn on
  // something being logged once and not twice. The search resumes one character after each hit, so
  // overlapping hits would count too.
  size_t log_count(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  testing_support::TempHome home;
  FakeWeb web;
  update::testing::Setup saved_;
};

// A temporary folder that leaves QUARLOX_HOME alone.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    // The pointer it returns leads into that string, and dir_ takes a copy before the string goes
    // away.
    std::string t = (fs::temp_directory_path() / "quarlox-update-XXXXXX").string();
    dir_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because this runs in a destructor, where an
    // exception from a failed removal would end the test program.
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  fs::path dir_;
};

// An empty string stands for success, whether or not a release was found. The check's failures
// carry a text, so comparing with an expected message also fails when the check unexpectedly
// succeeds.
std::string error_of(const base::Result<std::optional<Release>>& r) { return r ? std::string() : r.error().full(); }

// The cases follow the order in which the check works: length of the signature, the signature
// itself, JSON syntax, the required members, the version, the digest and the address. The later
// cases sign their faulty record properly, since otherwise they would stop at the signature and
// never reach the rule they are about.
TEST_F(UpdateTest, FeedCheckTexts) {
  const std::string good = record("0.2.8");
  std::string changed = good;
  // Offset 4 is the last digit of 0.2.8, so the record now reads 0.2.9. It is still valid JSON of
  // the same length that names a valid version, which leaves the signature as the only thing that
  // can refuse it.
  changed[changed.find("0.2.8") + 4] = '9';
  const KeyPair other = key_pair(7);
  struct Case {
    const char* what;
    std::string rec;
    std::string sig;
    std::string error;
  };
  const std::string sig_url = RECORD_URL + ".sig";
  const std::vector<Case> cases = {
      {"short signature", good, sign(good).substr(0, 63), "the signature is not 64 bytes"},
      {"signature and a line break", good, sign(good) + "\n", "the signature is not 64 bytes"},
      {"signature too long to read", good, sign(good) + "xx",
       "reading " + sig_url + ": the answer is longer than 65 bytes"},
      {"record changed after signing", changed, sign(good), "latest.json is not signed by the Quarlox release key"},
      {"another key", good, sign(good, other), "latest.json is not signed by the Quarlox release key"},
      // The signature is checked before the record is read at all.
      {"unsigned garbage", "{not json", sign("{}"), "latest.json is not signed by the Quarlox release key"},
      {"not JSON", "{not json", sign("{not json"), "reading latest.json: "},
      {"missing sha256", R"({"version":"0.2.8","exe":"https://a/b"})",
       sign(R"({"version":"0.2.8","exe":"https://a/b"})"), "reading latest.json: the member \"sha256\" is missing"},
      {"repeated version", R"({"version":"0.2.8","version":"0.2.9","exe":"https://a/b","sha256":"x"})",
       sign(R"({"version":"0.2.8","version":"0.2.9","exe":"https://a/b","sha256":"x"})"),
       "reading latest.json: the member \"version\" appears twice"},
      {"number version", R"({"version":28,"exe":"https://a/b","sha256":"x"})",
       sign(R"({"version":28,"exe":"https://a/b","sha256":"x"})"),
       "reading latest.json: the member \"version\" is not a string"},
      {"two-part version", record("1.4"), sign(record("1.4")), "latest.json names version \"1.4\""},
      {"quoted version", record(R"(v\"1)"), sign(record(R"(v\"1)")), R"(latest.json names version "v\"1")"},
      {"63 digits", record("0.2.8", ZIP_URL, std::string(63, 'a')),
       sign(record("0.2.8", ZIP_URL, std::string(63, 'a'))), "latest.json has no SHA-256 for the exe"},
      {"a g in the digest", record("0.2.8", ZIP_URL, std::string(63, 'a') + "g"),
       sign(record("0.2.8", ZIP_URL, std::string(63, 'a') + "g")), "latest.json has no SHA-256 for the exe"},
      {"http address", record("0.2.8", "http://dl.test/q.zip"), sign(record("0.2.8", "http://dl.test/q.zip")),
       "latest.json's exe is not at an https address"},
      {"address with a space", record("0.2.8", "https://dl.test/a b.zip"),
       sign(record("0.2.8", "https://dl.test/a b.zip")), "latest.json's exe is not at an https address"},
  };
  for (const auto& c : cases) {
    web.feed(c.rec, c.sig);
    const std::string got = error_of(update::check());
    // Only the beginning is compared, because in the "not JSON" case the parser's own wording
    // follows the expected prefix. The other cases give their whole message.
    EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
    EXPECT_FALSE(got.empty()) << c.what;
  }
}

// The running version is 0.2.7, and a release is offered only when its three numbers are higher.
// They compare as numbers: 0.10.0 is offered because 10 is more than 2, though as text it would
// sort first. Suffixes play no part, so 0.2.8-rc.1 counts as 0.2.8 and is offered, while
// 0.2.7+build.5 equals the running version and is not.
TEST_F(UpdateTest, FeedVersionRule) {
  // Upper-case digits are accepted as a digest, and the comparison with the whole Release further
  // down shows that they are handed on unchanged. Whoever compares the digest later has to allow
  // for both cases.
  const std::string upper(64, 'A');
  struct Case {
    std::string version;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{"0.2.7", false},
                                         {"0.2.6", false},
                                         {"0.1.99", false},
                                         {"0.2.8", true},
                                         {"0.2.8-rc.1", true},
                                         {"0.2.7+build.5", false},
                                         {"0.10.0", true},
                                         {"1.0.0", true}}) {
    const std::string rec = record(c.version, ZIP_URL, upper);
    web.feed(rec, sign(rec));
    auto r = update::check();
    // Having nothing newer is a success that holds an empty optional, not an error. That is why
    // the result itself is asserted for every version and the offer is looked at separately.
    ASSERT_TRUE(r) << c.version << ": " << r.error().full();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ(**r, (Release{c.version, ZIP_URL, upper}));
    }
  }
  // The record is fetched before its signature. The first two requests come from the first turn of
  // the loop.
  EXPECT_EQ(web.asked.front(), RECORD_URL);
  EXPECT_EQ(web.asked[1], RECORD_URL + ".sig");
}

TEST_F(UpdateTest, FeedAnswersOtherThan200AndBrokenTransport) {
  for (long status : {301L, 404L, 500L}) {
    web.serve(RECORD_URL, "moved", status);
    EXPECT_EQ(error_of(update::check()), fmt::format("{} answered {}", RECORD_URL, status));
  }
  // Without this the 500 page from the loop would still answer, and the transport failure would
  // not be reached.
  web.pages.clear();
  EXPECT_EQ(error_of(update::check()), "asking for " + RECORD_URL + ": Could not resolve host");
  // The fake cuts these 70,000 bytes to 65,537, one more than the limit, which is enough to be
  // recognised as too long. No signature is served, so the expected message also shows that the
  // check stops at the record.
  web.serve(RECORD_URL, std::string(70'000, ' '));
  EXPECT_EQ(error_of(update::check()), "reading " + RECORD_URL + ": the answer is longer than 65536 bytes");
  // A status of 200 with part of a body and a reason for the break: the reason is reported, and
  // the lone brace is not parsed as a record.
  web.pages.insert_or_assign(RECORD_URL, base::Result<Answer>(Answer{200, "{", base::fail("connection reset")}));
  EXPECT_EQ(error_of(update::check()), "reading " + RECORD_URL + ": connection reset");
}

// No page is served, so the check fails at its first request. The expected text ends in a line
// break to pin the whole log line, and the absence of any toast is what sets this apart from a
// check that the user asked for.
TEST_F(UpdateTest, PeriodicCheckOnlyLogsItsFailures) {
  update::imp::periodic_check();
  EXPECT_EQ(log_count("could not check for an update: asking for " + RECORD_URL + ": Could not resolve host\n"), 1u);
  EXPECT_EQ(log_count("toast"), 0u);
}

TEST(UpdateTrust, RefusesWeakKeysAndMalleatedSignatures) {
  const std::string rec = record("0.2.8");
  std::string sig = sign(rec);
  ASSERT_TRUE(update::trusted(rec, sig, test_key().pk));
  // The identity point is a small-order (weak) key.
  update::Key weak{};
  // A point is stored as its y coordinate in little-endian order. A one followed by zeros is y =
  // 1, the identity point. The refusal has to name the key and not the signature, which is the
  // difference between the two messages in this test.
  weak[0] = 1;
  auto r = update::trusted(rec, sig, weak);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("the public key is not one: ")) << r.error().full();
  // S + L is the same signature to a lax verifier; a strict one refuses it.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string malleated = sig;
  unsigned carry = 0;
  // The second half of a signature is the number S, lowest byte first, and L is the order of the
  // group, so S + L gives the same result in the verification equation. This is addition byte by
  // byte with a carry: a low byte of 0x20 plus 0xed makes 0x10d, which stores 0x0d and carries 1.
  for (int i = 0; i < 32; ++i) {
    const unsigned v = static_cast<unsigned char>(malleated[32 + i]) + L[i] + carry;
    malleated[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // S is below L, and L is below 2^253, so the sum stays under 2^254 and fits in the 32 bytes. A
  // carry left over would mean that a different number had been stored and that the refusal below
  // proved nothing about S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(update::trusted(rec, malleated, test_key().pk).error().full(),
            "latest.json is not signed by the Quarlox release key");
}

TEST(UpdateTrust, BuiltInReleaseKeyIsAKey) {
  // Looks at the key that release_key() gives with this variable unset, so the test stops at once
  // in an environment that sets it.
  ASSERT_EQ(std::getenv("QUARLOX_TEST_RELEASE_KEY"), nullptr);
  const update::Key key = update::imp::release_key();
  // libsodium answers 1 only for a canonically encoded point of the main subgroup that is not of
  // small order. A mistyped byte in the built-in key would most likely show here, before any
  // update is refused because of it.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(key.data()), 1);
  // A signature it did not make is refused as such, not as a bad key.
  EXPECT_EQ(update::trusted("x", std::string(64, '\x01'), key).error().full(),
            "latest.json is not signed by the Quarlox release key");
}

// A version is exactly three decimal numbers, each within 64 bits, optionally followed by a suffix
// that starts with "-" or "+". The suffix is left out of the result, even if it holds dots or
// further hyphens.
TEST(UpdateVersion, Numbers) {
  using N = std::array<uint64_t, 3>;
  EXPECT_EQ(update::version_numbers("1.4.0-beta.2"), (N{1, 4, 0}));
  EXPECT_EQ(update::version_numbers("0.2.7+x-y"), (N{0, 2, 7}));
  EXPECT_EQ(update::version_numbers("18446744073709551615.0.1"), (N{UINT64_MAX, 0, 1}));
  // The number 18446744073709551616 is one more than 64 bits can hold. It has to be refused, since
  // wrapping round to 0 would make a huge version look like an old one. Empty parts, a leading "v"
  // and spaces at either end are refused as well.
  for (const char* bad : {"1.4", "1.4.0.1", "1..0", "1.4.x", "v1.4.0", "", "1.4.", ".1.4", "18446744073709551616.0.0",
                          " 1.4.0", "1.4.0 "})
    EXPECT_FALSE(update::version_numbers(bad)) << bad;
}

// The app folder is found from the executable's path by going up past bin and Contents to the
// folder above them. Its name may be anything that ends in ".app", in lower case only. From
// /usr/bin/quarlox the same three steps lead to the root folder, which has no such name.
TEST(UpdateRunningApp, ThreeFoldersUpNamedApp) {
  TempDir dir;
  // Makes the folders but not the executable, so a result cannot depend on that file being there.
  auto exe_in = [&](const std::string& app) {
    fs::create_directories(dir.path() / app / "Contents" / "bin");
    return (dir.path() / app / "Contents" / "bin" / "quarlox").string();
  };
  EXPECT_EQ(*update::running_app_from(exe_in("Quarlox.app")), dir.path() / "Quarlox.app");
  EXPECT_EQ(*update::running_app_from(exe_in("Mine.app")), dir.path() / "Mine.app");
  const std::string not_inside = "this copy is not inside Quarlox.app, so it cannot update itself";
  EXPECT_EQ(update::running_app_from(exe_in("Quarlox.APP")).error().full(), not_inside);
  EXPECT_EQ(update::running_app_from(exe_in("Quarlox")).error().full(), not_inside);
  EXPECT_EQ(update::running_app_from(std::string("/usr/bin/quarlox")).error().full(), not_inside);
  // A failure to learn the executable's path is passed on with "finding Quarlox" put before it, so
  // it is not mistaken for a copy that runs outside a bundle.
  EXPECT_EQ(update::running_app_from(base::Result<std::string>(base::fail("no such file"))).error().full(),
            "finding Quarlox: no such file");
}

// ---- the event task

TEST_F(UpdateTest, OffersOnceFromThePeriodicCheckAndAgainWhenAsked) {
  // The executable is placed inside an app folder because a release is only put on offer when this
  // copy can replace itself. The next test covers a copy that cannot.
  TempDir dir;
  fs::create_directories(dir.path() / "Quarlox.app" / "Contents" / "bin");
  update::testing::setup().executable = [&] {
    return base::Result<std::string>((dir.path() / "Quarlox.app/Contents/bin/quarlox").string());
  };
  const Release r8{"0.2.8", ZIP_URL, std::string(64, 'a')};
  const std::string offer = "toast UpdateReady: Quarlox 0.2.8 is ready";
  // The second argument tells whether the user asked. Two periodic finds of one release give a
  // single log line and a single toast, as the release on offer is remembered; a find that was
  // asked for shows the toast again even though nothing is new.
  update::handle(Event::found(r8, false));
  update::handle(Event::found(r8, false));
  EXPECT_EQ(log_count(offer), 1u);
  EXPECT_EQ(log_count("Quarlox 0.2.8 is available\n"), 1u);
  EXPECT_EQ(update::global()->available, r8);
  update::handle(Event::found(r8, true));
  EXPECT_EQ(log_count(offer), 2u);
  // A newer release replaces the offer; while installing, offers are ignored.
  const Release r9{"0.2.9", ZIP_URL, std::string(64, 'b')};
  update::handle(Event::found(r9, false));
  EXPECT_EQ(update::global()->available, r9);
  // Sets the flag directly, with no install thread behind it, so the state stays "installing" for
  // the rest of the test. The find after it is marked as asked for, and even so it neither
  // replaces the offer nor leaves a trace in the log.
  update::global().update([](update::Updates& u) { u.installing = true; });
  update::handle(Event::found(Release{"0.3.0", ZIP_URL, std::string(64, 'c')}, true));
  EXPECT_EQ(update::global()->available, r9);
  EXPECT_EQ(log_count("0.3.0"), 0u);
  // Nor does an asked check start.
  update::check_now();
  EXPECT_EQ(log_count("checking for an update, asked from the tray"), 0u);
}

TEST_F(UpdateTest, CopyOutsideABundleIsToldOnlyWhenItAsked) {
  update::testing::setup().executable = [] { return base::Result<std::string>(std::string("/usr/bin/quarlox")); };
  const Release r8{"0.2.8", ZIP_URL, std::string(64, 'a')};
  update::handle(Event::found(r8, false));
  EXPECT_EQ(
      log_count("Quarlox 0.2.8 is available, but this copy is not inside Quarlox.app, so it cannot update itself"), 1u);
  EXPECT_EQ(log_count("toast"), 0u);
  update::handle(Event::found(r8, true));
  EXPECT_EQ(
      log_count("toast UpdateFailed: The update did not go in | Quarlox 0.2.8 is out, but this copy is not inside "
                "Quarlox.app, so it cannot update itself. Get it from https://quarlox.app."),
      1u);
  // The release is not kept as available, even after the user asked, so install() would find
  // nothing on offer in a copy that cannot be replaced.
  EXPECT_FALSE(update::global()->available);
}

TEST_F(UpdateTest, TheFeedsVersionTextIsShownCleaned) {
  // A version the rule accepts ("-" starts a suffix) with a line break in it.
  const std::string rec = record("0.2.9-rc\\n2026-01-01 00:00:00.000 forged line");  // an escaped line break
  // The record holds a backslash and an "n", and that is what gets signed. The real line break
  // appears only when the JSON is parsed, so neither the signature nor the version rule stops it,
  // and the cleaning has to happen where the text is shown.
  web.feed(rec, sign(rec));
  auto found = update::check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().full());
  update::testing::setup().executable = [] { return base::Result<std::string>(std::string("/usr/bin/quarlox")); };
  update::handle(Event::found(**found, true));
  EXPECT_EQ(log_count("\n2026-01-01 00:00:00.000 forged line"), 0u);
  // The line break becomes U+FFFD, written here as its three UTF-8 bytes. The literal is split
  // after them because a hex escape takes in every hex digit that follows, and the year would
  // otherwise be read as part of the last byte.
  EXPECT_EQ(log_count("Quarlox 0.2.9-rc\xEF\xBF\xBD"
                      "2026-01-01 00:00:00.000 forged line is available, but"),
            1u);
}

TEST_F(UpdateTest, NewestCheckFailedAndInstallFailedTexts) {
  update::handle(Event::newest());
  update::handle(Event::check_failed("https://x/ answered 404"));
  // Starts from the middle of an install, with a release on offer and the flag set, so the end of
  // the test can show that a failure clears the flag and keeps the offer.
  update::global().set(update::Updates{Release{"0.2.8", ZIP_URL, "a"}, true});
  update::handle(Event::install_failed("the download is not a zip"));
  const std::string all = log();
  for (const char* line : {"checked for an update when asked: this is the newest",
                           "toast Newest: Quarlox 0.2.7 is the newest | There is no update right now",
                           "could not check for an update when asked: https://x/ answered 404",
                           "toast CheckFailed: Could not check for updates | https://x/ answered 404",
                           "the update failed: the download is not a zip",
                           "toast UpdateFailed: The update did not go in | the download is not a zip"})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  EXPECT_FALSE(update::global()->installing);
  EXPECT_TRUE(update::global()->available);  // the user can try again
}

// Runs the same event twice. When the new copy does not start, this one must keep running and tell
// the user to restart it by hand; when it starts, this one quits. Quitting in the first case would
// leave no Quarlox running at all.
TEST_F(UpdateTest, InstalledStartsTheNewCopyAndQuitsOrSaysItCouldNot) {
  int quits = 0;
  std::vector<fs::path> started;
  auto& s = update::testing::setup();
  uint64_t toast_generation = 0;
  // The lambda captures by reference, so it compares with the generation stored just before the
  // second event and not with the initial zero. The count must have moved on by the time quit is
  // called, which fixes the order of the two steps.
  s.quit = [&] {
    ++quits;
    // The toast card was sunk before the quit.
    EXPECT_GT(toast::state().generation, toast_generation);
  };
  s.start_copy = [&](const fs::path& app) -> base::Result<pid_t> {
    started.push_back(app);
    return base::fail("No such file or directory (os error 2)");
  };
  update::global().set(update::Updates{Release{"0.2.8", ZIP_URL, "a"}, true});
  update::handle(Event::installed("/apps/Quarlox.app"));
  EXPECT_EQ(log_count("updated, but could not start the new copy: No such file or directory (os error 2)"), 1u);
  EXPECT_EQ(
      log_count("toast UpdateFailed: The update did not go in | It is updated. Quit Quarlox and start it again to "
                "use the new version."),
      1u);
  EXPECT_FALSE(update::global()->installing);
  EXPECT_EQ(quits, 0);
  // s refers to the live set-up, so this assignment takes effect for the next event. Both versions
  // record the folder, which lets the last line check that each event passed on the app's path.
  s.start_copy = [&](const fs::path& app) -> base::Result<pid_t> {
    started.push_back(app);
    return pid_t(4242);
  };
  toast_generation = toast::state().generation;
  update::handle(Event::installed("/apps/Quarlox.app"));
  EXPECT_EQ(log_count("started the updated copy, and this one quits"), 1u);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(started, (std::vector<fs::path>{"/apps/Quarlox.app", "/apps/Quarlox.app"}));
}

TEST_F(UpdateTest, InstallRunsOnceAtATime) {
  update::install();  // nothing on offer
  EXPECT_EQ(log_count("updating to"), 0u);
  // Each install thread first looks for the app; this one is not in a bundle.
  static std::atomic<int> runs{0};
  runs = 0;
  update::testing::setup().executable = [] {
    ++runs;
    return base::Result<std::string>(std::string("/usr/bin/quarlox"));
  };
  update::global().set(update::Updates{Release{"0.2.8", ZIP_URL, "a"}, false});
  // The first call has to mark the install as running before it returns, because the second
  // follows at once and must find the mark. The single log line, the single toast and the single
  // run of the thread all depend on that.
  update::install();
  update::install();
  EXPECT_EQ(log_count("updating to 0.2.8"), 1u);
  EXPECT_EQ(log_count("toast Updating: Updating to 0.2.8 | Quarlox restarts when it is done"), 1u);
  EXPECT_TRUE(update::global()->installing);
  ASSERT_TRUE(testing_support::pump_until([] { return runs > 0; }));
  // Let the thread leave the call before the test puts the set-up back.
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 1);
}

// For a status other than 200 the body and any trouble in reading it are dropped, so a 404 with an
// oversized page is still reported as a 404. For a 200 the trouble is kept beside the status. A
// body of exactly 65,536 bytes is within the limit and arrives whole.
TEST(UpdateAnswer, StatusComesFirstAndLimitsAreExact) {
  struct Case {
    const char* what;
    http::Outcome out;
    long status;
    std::string body, broke;
  };
  const std::vector<Case> cases = {
      {"a 404 with a long page",
       std::unexpected(http::Error{http::Failure::BodyUnreadable, "the answer is larger than 65536 bytes", 404, true}),
       404, "", ""},
      {"a 200 over the limit",
       std::unexpected(http::Error{http::Failure::BodyUnreadable, "the answer is larger than 65536 bytes", 200, true}),
       200, "", "the answer is longer than 65536 bytes"},
      {"a 200 broken off", std::unexpected(http::Error{http::Failure::BodyUnreadable, "Connection reset", 200, false}),
       200, "", "Connection reset"},
      {"a 200 of exactly the limit", http::Response{200, std::string(65536, 'r'), ""}, 200, std::string(65536, 'r'),
       ""},
      {"a 404 with a short page", http::Response{404, "not here", ""}, 404, "", ""},
  };
  for (const Case& c : cases) {
    auto got = update::imp::answer_of(c.out, 65536);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->status, c.status) << c.what;
    EXPECT_EQ(got->body, c.body) << c.what;
    EXPECT_EQ(got->broke ? got->broke->full() : std::string(), c.broke) << c.what;
  }
  // When the server was not reached there is no status to report, so the result is an error in
  // itself and not an answer with a broken body.
  EXPECT_EQ(
      update::imp::answer_of(std::unexpected(http::Error{http::Failure::Unreachable, "refused"}), 10).error().full(),
      "refused");
}

// ---- the install steps on bundles built here

struct Entry {
  std::string name;
  // The contents of a file or the target of a link. A folder entry makes no use of it.
  std::string data;
  unsigned mode = 0644;
  enum Type { File, Dir, Link } type = File;
};

// Writes the entries in the order given and checks nothing, so a test can build archives with
// repeated names, paths that climb out of the folder, or links. The archive is gathered in memory
// through the write callback.
std::string zip_of(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        // libarchive reads the return value as the number of bytes taken, so the whole block has
        // to be reported as written.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size must be known before the header is written, because the data call that follows
        // stores no more than the header announced.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Link:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
    }
    archive_entry_set_perm(en, e.mode);
    archive_write_header(a, en);
    if (e.type == Entry::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the zip's central directory through the callback, so the string is a complete
  // archive only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

using Files = std::map<std::string, std::pair<std::string, unsigned>>;  // path -> contents, mode

// Modes are written as four octal digits, so 0755 becomes the text "0755". Only the files passed
// in are listed: the manifest and its signature are added to the bundle later and cannot list
// themselves.
std::string manifest_of(const Files& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, f] : files)
    list.push_back({{"path", name},
                    {"size", f.first.size()},
                    {"mode", fmt::format("{:04o}", f.second)},
                    {"sha256", sha256(f.first)}});
  return nlohmann::json{{"files", list}}.dump(1);
}

// A signed bundle's files, under `prefix`.
std::vector<Entry> bundle(const Files& files, const std::string& prefix = "Quarlox.app/",
                          const KeyPair& key = test_key()) {
  // The result is the top folder at index 0, then the files in the map's order, then the manifest
  // and its signature. Upper case sorts first, so for new_files() index 1 is Info.json, 2 is
  // quarlox and 3 is quarlox-alert. Tests that alter single entries count on these positions, and
  // since the manifest is already made by then, such a change no longer matches it.
  const std::string manifest = manifest_of(files);
  std::vector<Entry> out{{prefix, "", 0755, Entry::Dir}};
  for (const auto& [name, f] : files) out.push_back({prefix + name, f.first, f.second});
  out.push_back({prefix + "Contents/Manifest.json", manifest, 0644});
  // The signature covers the fixed prefix followed by the manifest, while the file in the bundle
  // holds the manifest alone. A signature over the bare manifest would therefore not pass.
  out.push_back({prefix + "Contents/Manifest.sig", sign(std::string(update::MANIFEST_PREFIX) + manifest, key), 0644});
  return out;
}

// The identifier can be changed to build a bundle that is signed correctly and still belongs to
// another app. The default is the one that the fixture's old app carries.
Files new_files(const std::string& id = "app.quarlox.Quarlox") {
  return {{"Contents/bin/quarlox", {"#!/bin/sh\necho new 0.2.8\n", 0755}},
          {"Contents/bin/quarlox-alert", {"alert helper", 0755}},
          {"Contents/Info.json", {fmt::format(R"({{"CFBundleIdentifier": "{}"}})", id), 0644}}};
}

// Everything under a folder: name -> (kind, contents, mode).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder gives an empty map, which differs from the snapshot of a real app, so a
  // vanished app folder shows up as a failed comparison and not as an exception.
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    // lstat describes a link itself and not its target, so a file replaced by a link to an equal
    // file would still be noticed. The whole mode is stored, kind and permissions together: a
    // plain file with 0644 reads as 100644.
    lstat(e.path().c_str(), &st);
    std::string what = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + *base::read_file(e.path());
    // Paths are relative to the root, so snapshots of the same tree in two places are equal. The
    // test that finds the old app inside the work folder compares them that way.
    out[e.path().lexically_relative(root).string()] = what;
  }
  return out;
}

class InstallTest : public UpdateTest {
 protected:
  void SetUp() override {
    // Must come first: it saves the original set-up, and the executable function below would
    // otherwise be saved along with it and restored into later tests.
    UpdateTest::SetUp();
    apps = dir.path() / "apps";
    app = apps / "Quarlox.app";
    fs::create_directories(app / "Contents" / "bin");
    *base::write_atomic(app / "Contents/bin/quarlox", app / "Contents/bin/q.tmp", "old 0.2.7", 0755, "old");
    *base::write_atomic(app / "Contents/Info.json", app / "Contents/i.tmp",
                        R"({"CFBundleIdentifier": "app.quarlox.Quarlox"})", 0644, "info");
    update::testing::setup().executable = [this] {
      return base::Result<std::string>((app / "Contents/bin/quarlox").string());
    };
    // Taken once the old app is complete and before a test acts on it. This is what "as it was"
    // means in the failure tests.
    before = snapshot(app);
  }
  // The release names the digest of exactly these bytes, so a test about a later step gets past
  // the hash check even when its archive is faulty. A test about the hash itself has to alter the
  // digest afterwards.
  Release serve_zip(const std::string& zip) {
    web.serve(ZIP_URL, zip);
    return Release{"0.2.8", ZIP_URL, sha256(zip)};
  }
  fs::path work() const { return apps / update::work_folder_name(); }

  TempDir dir;
  fs::path apps, app;
  std::map<std::string, std::string> before;
};

TEST_F(InstallTest, SignedBundleReplacesTheAppFolder) {
  const Release r = serve_zip(zip_of(bundle(new_files())));
  auto done = update::download_and_swap(r);
  ASSERT_TRUE(done) << done.error().full() << "\n" << log();
  EXPECT_EQ(*done, app);
  EXPECT_EQ(*base::read_file(app / "Contents/bin/quarlox"), "#!/bin/sh\necho new 0.2.8\n");
  struct stat st;
  ASSERT_EQ(stat((app / "Contents/bin/quarlox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(base::exists_entry(work()));
  // The app is the only thing left beside its former neighbours, so neither the old version nor
  // any temporary folder stayed behind under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_EQ(log_count("Quarlox.app is now 0.2.8"), 1u);
}

// The folder in the zip is called Quarlox.app, yet it has to land under the name the user gave the
// running app. Using the zip's name would leave the old copy in place with a second one next to
// it.
TEST_F(InstallTest, AppFolderOfAnotherNameKeepsItsName) {
  const fs::path mine = apps / "My Quarlox.app";
  fs::rename(app, mine);
  update::testing::setup().executable = [&] {
    return base::Result<std::string>((mine / "Contents/bin/quarlox").string());
  };
  const Release r = serve_zip(zip_of(bundle(new_files())));
  ASSERT_TRUE(update::download_and_swap(r));
  EXPECT_EQ(*base::read_file(mine / "Contents/bin/quarlox"), "#!/bin/sh\necho new 0.2.8\n");
  EXPECT_FALSE(base::exists_entry(app));
}

TEST_F(InstallTest, FailuresLeaveTheAppFolderAsItWas) {
  const std::string not_signed = "the new Quarlox.app is not signed as it should be";
  Files extra = new_files();
  // Added after the manifest was made, so this file is in the archive but not in the list. The
  // next three variants break the match in other ways: altered contents of quarlox, no
  // quarlox-alert, and a mode of 0777 where the manifest says 0755.
  std::vector<Entry> unlisted = bundle(extra);
  unlisted.push_back({"Quarlox.app/Contents/bin/sneaky", "x", 0755});
  std::vector<Entry> changed = bundle(extra);
  changed[2].data += "!";
  std::vector<Entry> missing = bundle(extra);
  missing.erase(missing.begin() + 3);
  std::vector<Entry> mode = bundle(extra);
  mode[2].mode = 0777;
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
    bool right_hash = true;
  };
  std::vector<Entry> dotdot = bundle(new_files());
  dotdot.insert(dotdot.begin() + 1, {"Quarlox.app/../../escaped", "x", 0644});
  std::vector<Entry> absolute = bundle(new_files());
  absolute.insert(absolute.begin() + 1, {(dir.path() / "absolute").string(), "x", 0644});
  std::vector<Entry> link = bundle(new_files());
  link.push_back({"Quarlox.app/Contents/bin/ls", "/bin/ls", 0777, Entry::Link});
  std::vector<Entry> many = bundle(new_files());
  // The loop runs one time more than the limit, so these folders exceed it on their own, whatever
  // the bundle before them adds.
  for (size_t i = 0; i <= update::ENTRY_COUNT_LIMIT; ++i)
    many.push_back({fmt::format("Quarlox.app/d/{}", i), "", 0755, Entry::Dir});
  const std::vector<Case> cases = {
      {"wrong hash", zip_of(bundle(new_files())), "the download is not the one the release names", false},
      {"not a zip",
       "\x7f"
       "ELF not a zip at all",
       "the download is not a zip"},
      {"zip-like but broken", "PK\x03\x04 broken", "the download has no Quarlox.app in it"},
      {"app in a sub-folder", zip_of(bundle(new_files(), "release/Quarlox.app/")),
       "the download has no Quarlox.app in it"},
      {"another bundle id", zip_of(bundle(new_files("com.example.Other"))), "the download is not Quarlox"},
      {"another key", zip_of(bundle(new_files(), "Quarlox.app/", key_pair(9))), not_signed},
      {"a file not listed", zip_of(unlisted), not_signed},
      {"a file changed", zip_of(changed), not_signed},
      {"a listed file missing", zip_of(missing), not_signed},
      {"another mode", zip_of(mode), not_signed},
      {"a ../ entry", zip_of(dotdot),
       "unpacking the download: the entry \"Quarlox.app/../../escaped\" leaves the folder it is unpacked into"},
      {"an absolute entry", zip_of(absolute),
       fmt::format("unpacking the download: the entry \"{}\" is an absolute path", (dir.path() / "absolute").string())},
      {"a link", zip_of(link), "unpacking the download: the entry \"Quarlox.app/Contents/bin/ls\" is a link"},
      {"too many entries", zip_of(many), fmt::format("is one more than {} entries", update::ENTRY_COUNT_LIMIT)},
  };
  for (const auto& c : cases) {
    Release r = serve_zip(c.zip);
    // Swaps one digit for another. The digest keeps its length and stays valid hex, so the failure
    // comes from comparing it with the download and not from its form.
    if (!c.right_hash) r.sha256[5] = r.sha256[5] == '0' ? '1' : '0';
    auto done = update::download_and_swap(r);
    ASSERT_FALSE(done) << c.what;
    const std::string got = done.error().full();
    // Only the end of this message is known here, so it is searched for; the other cases compare
    // the whole text.
    if (std::string_view(c.what) == "too many entries") EXPECT_NE(got.find(c.error), std::string::npos) << got;
    else EXPECT_EQ(got, c.error) << c.what;
    EXPECT_EQ(snapshot(app), before) << c.what;
    EXPECT_FALSE(base::exists_entry(work())) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << c.what;
    EXPECT_FALSE(base::exists_entry(dir.path() / "escaped")) << c.what;
    EXPECT_FALSE(base::exists_entry(dir.path() / "absolute")) << c.what;
  }
}

TEST_F(InstallTest, RefusedArchiveWritesNothingAtAll) {
  // The bad entry comes last: no earlier entry may be written either.
  std::vector<Entry> entries = bundle(new_files());
  entries.push_back({"Quarlox.app/../../late", "x", 0644});
  const fs::path into = dir.path() / "into";
  fs::create_directories(into);
  const fs::path zip = dir.path() / "q.zip";
  *base::write_atomic(zip, dir.path() / "q.tmp", zip_of(entries), 0600, "zip");
  // Calls the unpacking by itself. The full install removes its work folder after a failure, which
  // would hide files that had been written before the bad entry was met.
  auto r = update::unpack(zip, into);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "unpacking the download: the entry \"Quarlox.app/../../late\" leaves the folder it is "
            "unpacked into");
  EXPECT_TRUE(fs::is_empty(into));
}

TEST_F(InstallTest, UnpacksBelowALinkedFolder) {
  fs::create_directories(dir.path() / "real" / "w");
  // A link in the path that leads to the target is fine and is followed. Links are refused only as
  // entries of the archive, and this test keeps that rule from spreading to the user's own
  // folders.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const fs::path zip = dir.path() / "q.zip";
  *base::write_atomic(zip, dir.path() / "q.tmp", zip_of(bundle(new_files())), 0600, "zip");
  auto r = update::unpack(zip, dir.path() / "linked" / "w");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(base::exists_entry(dir.path() / "real/w/Quarlox.app/Contents/bin/quarlox"));
}

TEST_F(InstallTest, FolderWhereTheWorkFolderCannotBeMadeIsNamed) {
  // A parent folder so deep that the app fits below it but the work folder's
  // longer name does not.
  std::string parent = dir.path().string();
  // Linux allows 4,095 bytes in a path. The parent takes 4,080, and "/Quarlox.app" adds 12, which
  // makes 4,092 and fits. "/.Quarlox-update-" adds 17 before the process number, so the work
  // folder needs at least 4,098 and fails with error 36.
  while (parent.size() < 4080) {
    const size_t room = 4080 - parent.size() - 1;
    size_t n = std::min<size_t>(200, room);
    // With one byte left over, the next turn could add only a slash and the path would end in an
    // empty name. For a room of 201, n drops from 200 to 199, and the two bytes left hold a slash
    // and a one-letter name.
    if (room - n == 1) --n;  // never leave room for only an empty name
    parent += "/" + std::string(n, 'd');
  }
  ASSERT_EQ(parent.size(), 4080u);
  fs::create_directories(parent + "/Quarlox.app");
  update::testing::setup().executable = [&] {
    return base::Result<std::string>(parent + "/Quarlox.app/Contents/bin/quarlox");
  };
  const Release r = serve_zip(zip_of(bundle(new_files())));
  EXPECT_EQ(update::download_and_swap(r).error().full(),
            parent +
                " cannot be written (File name too long (os error 36)). Move Quarlox to Applications, or a folder "
                "of your own.");
}

TEST_F(InstallTest, UpperCaseDigestInTheRecordPasses) {
  Release r = serve_zip(zip_of(bundle(new_files())));
  // Letters change and digits stay, so the digest is the same number in another spelling. The cast
  // matters because toupper is undefined for a negative char.
  for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(update::download_and_swap(r));
}

TEST_F(InstallTest, DownloadFailuresKeepTheirContext) {
  Release r{"0.2.8", ZIP_URL, std::string(64, 'a')};
  web.serve(ZIP_URL, "", 404);
  EXPECT_EQ(update::download_and_swap(r).error().full(), ZIP_URL + " answered 404");
  // The body was broken off, so the reason for the break is reported before the digest is
  // compared. The made-up digest in this test therefore plays no part in either message.
  web.pages.insert_or_assign(ZIP_URL, base::Result<Answer>(Answer{200, "PK", base::fail("Operation timed out")}));
  EXPECT_EQ(update::download_and_swap(r).error().full(), "reading " + ZIP_URL + ": Operation timed out");
  EXPECT_EQ(snapshot(app), before);
}

TEST_F(InstallTest, FailedSwapPutsTheOldAppBack) {
  int calls = 0;
  // The swap takes two renames: the first moves the old app aside, the second moves the new one
  // into place. Only the second fails here, and the third, which brings the old app back, goes to
  // the real call. errno is set by hand because the error text is made from it.
  update::testing::setup().rename = [&](const char* from, const char* to) {
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  const Release r = serve_zip(zip_of(bundle(new_files())));
  auto done = update::download_and_swap(r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(),
            "the new Quarlox.app could not be put in place (Invalid cross-device link (os error 18))");
  EXPECT_EQ(snapshot(app), before);
  EXPECT_FALSE(base::exists_entry(work()));
}

TEST_F(InstallTest, OldAppThatCannotGoBackIsKeptAndNamed) {
  int calls = 0;
  // Now both the second rename and the attempt to undo the first one fail, so the old app stays
  // where the first rename put it. The work folder must then survive the clean-up, as it holds the
  // only copy, and the message has to say where it is.
  update::testing::setup().rename = [&](const char* from, const char* to) {
    if (++calls >= 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  const Release r = serve_zip(zip_of(bundle(new_files())));
  auto done = update::download_and_swap(r);
  ASSERT_FALSE(done);
  const fs::path kept = work() / "Quarlox-old.app";
  EXPECT_EQ(
      done.error().full(),
      fmt::format("the new Quarlox.app could not be put in place (Permission denied (os error 13)), and the old one "
                  "could not be put back: it is kept in {}",
                  kept.string()));
  EXPECT_EQ(snapshot(kept), before);
}

TEST_F(InstallTest, StaleWorkFolderAndLinksInItsPlaceAreReplaced) {
  // A link where the work folder goes must not lead the unpacking elsewhere.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Here the place of the work folder is taken by a link to another folder. The install has to
  // remove the link itself and make a fresh folder, leaving the link's target untouched.
  fs::create_directory_symlink(elsewhere, work());
  const Release r = serve_zip(zip_of(bundle(new_files())));
  ASSERT_TRUE(update::download_and_swap(r));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(base::exists_entry(work()));
}

// Every entry under `root` whose mode lets the group or others write.
std::vector<std::string> writable_by_others(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    // The mask 022 is write permission for the group and for others. The returned text holds the
    // path and the mode, so a failed comparison shows which entry is at fault. The root folder
    // itself is not visited.
    if (st.st_mode & 022) out.push_back(fmt::format("{} {:o}", e.path().lexically_relative(root).string(), st.st_mode));
  }
  return out;
}

TEST_F(InstallTest, FolderModesComeFromTheInstallNotTheZip) {
  // The zip gives Contents/bin 0777 and leaves Contents out; the manifest
  // covers files only. Made under a umask that leaves group writing on.
  std::vector<Entry> entries = bundle(new_files());
  entries[0].mode = 0777;
  entries.insert(entries.begin() + 1, {"Quarlox.app/Contents/bin/", "", 0777, Entry::Dir});
  // The umask belongs to the whole process and is put back before the first assertion, since a
  // failed ASSERT leaves the test at once. Under 002 a folder created with 0777 ends up as 0775,
  // still writable by the group, so the expected 0755 has to be set explicitly.
  const mode_t old = umask(002);
  auto done = update::download_and_swap(serve_zip(zip_of(entries)));
  umask(old);
  ASSERT_TRUE(done) << done.error().full() << "\n" << log();
  EXPECT_EQ(writable_by_others(app), std::vector<std::string>{});
  struct stat st;
  // The empty name stands for the app folder itself, which the check above leaves out.
  for (const char* folder : {"", "Contents", "Contents/bin"}) {
    ASSERT_EQ(lstat((app / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

TEST_F(InstallTest, HostileZipsLeaveTheAppFolderAsItWas) {
  const std::string not_signed = "the new Quarlox.app is not signed as it should be";
  const auto refused = [](const std::string& name, const std::string& why) {
    return fmt::format("unpacking the download: the entry \"{}\" {}", name, why);
  };
  // A file whose mode the manifest lists as group-writable (a build made under umask 002).
  Files writable = new_files();
  // The manifest and the zip are both made from this map, so they agree on 0775 and the signature
  // is good. What gets refused is the permission itself.
  writable["Contents/bin/quarlox-alert"].second = 0775;
  Files big_info = new_files();
  // The identifier is right and the file is signed, so only its length of more than 70,000 bytes
  // can be the reason for the refusal.
  big_info["Contents/Info.json"].first =
      R"({"CFBundleIdentifier": "app.quarlox.Quarlox", "pad": ")" + std::string(70'000, ' ') + "\"}";
  std::vector<Entry> twice = bundle(new_files());
  twice.push_back({"Quarlox.app/Contents/bin/quarlox", "again", 0755});
  std::vector<Entry> twice_dotted = bundle(new_files());
  // Spelled with "./" and a double slash, this is the Info.json that is already in the bundle.
  // Names have to be compared after they are tidied up, or the second entry would overwrite the
  // first.
  twice_dotted.push_back({"Quarlox.app/./Contents//Info.json", "{}", 0644});
  std::vector<Entry> file_on_folder = bundle(new_files());
  // The bundle has no entry for this folder; it exists only because files lie below it. The clash
  // must be found from those paths as well as from folder entries.
  file_on_folder.push_back({"Quarlox.app/Contents/bin", "x", 0644});
  std::vector<Entry> folder_on_file = bundle(new_files());
  folder_on_file.push_back({"Quarlox.app/Contents/Info.json/inner", "x", 0644});
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a group-writable file", zip_of(bundle(writable)), not_signed},
      {"an Info.json past its limit", zip_of(bundle(big_info)), "the download is not Quarlox"},
      {"a name given twice", zip_of(twice), refused("Quarlox.app/Contents/bin/quarlox", "is named twice")},
      {"a name given twice in another spelling", zip_of(twice_dotted),
       refused("Quarlox.app/./Contents//Info.json", "is named twice")},
      {"a file named like a folder", zip_of(file_on_folder),
       refused("Quarlox.app/Contents/bin", "is a file with the name of a folder")},
      {"an entry below a file", zip_of(folder_on_file),
       refused("Quarlox.app/Contents/Info.json/inner", "lies below a file")},
  };
  for (const auto& c : cases) {
    auto done = update::download_and_swap(serve_zip(c.zip));
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().full(), c.error) << c.what;
    EXPECT_EQ(snapshot(app), before) << c.what;
    EXPECT_FALSE(base::exists_entry(work())) << c.what;
  }
}

TEST_F(InstallTest, EntryHoldingLessThanItsSizeIsRefused) {
  // A stored entry whose stated size is far larger than its data.
  std::string zip = zip_of(bundle(new_files()));
  const std::string name = "Quarlox.app/Contents/Info.json";
  size_t patched = 0;
  // A zip states the size twice, in the local header before the data and in the central directory
  // at the end. The two records have different layouts, so the name starts at byte 30 or 46 and
  // the uncompressed size at byte 22 or 24.
  for (const uint32_t sig : {0x04034b50u, 0x02014b50u}) {
    const std::string magic(reinterpret_cast<const char*>(&sig), 4);
    const size_t name_at = sig == 0x04034b50u ? 30 : 46;
    const size_t size_at = sig == 0x04034b50u ? 22 : 24;
    for (size_t pos = zip.find(magic); pos != std::string::npos; pos = zip.find(magic, pos + 4)) {
      if (zip.compare(pos + name_at, name.size(), name) != 0) continue;
      const uint32_t stated = 268'000'000;
      std::memcpy(zip.data() + pos + size_at, &stated, 4);
      ++patched;
    }
  }
  // One match in each kind of header. Fewer would leave the two stated sizes at odds, and the test
  // could then pass for a different reason.
  ASSERT_EQ(patched, 2u);
  const std::string refused =
      "unpacking the download: the entry \"Quarlox.app/Contents/Info.json\" holds less than its stated size";
  auto done = update::download_and_swap(serve_zip(zip));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), refused);
  EXPECT_EQ(snapshot(app), before);
  EXPECT_FALSE(base::exists_entry(work()));
  // The refused entry's file is gone as soon as the unpacking ends, not padded
  // out to its stated size in the work folder.
  const fs::path into = dir.path() / "into";
  fs::create_directories(into);
  const fs::path file = dir.path() / "q.zip";
  *base::write_atomic(file, dir.path() / "q.tmp", zip, 0600, "zip");
  auto r = update::unpack(file, into);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), refused);
  EXPECT_FALSE(base::exists_entry(into / name));
}

TEST_F(InstallTest, WorkFoldersOfCopiesThatEndedAreRemovedAtStart) {
  const pid_t child = fork();
  // _exit ends the child without running exit handlers or flushing buffers copied from the test
  // process. Waiting for it below matters too: until then its process number is still in use, and
  // its folder would not count as left behind.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const auto folder = [&](pid_t pid) { return apps / fmt::format(".Quarlox-update-{}", pid); };
  fs::create_directories(folder(child) / "Quarlox.app" / "Contents");
  fs::create_directories(folder(getpid()) / "Quarlox.app");
  fs::create_directories(folder(getppid()) / "Quarlox.app");
  fs::create_directories(apps / ".Quarlox-update-notapid");
  update::remove_stale_work(apps, app);
  EXPECT_FALSE(base::exists_entry(folder(child)));
  EXPECT_TRUE(base::exists_entry(folder(getpid())));   // this copy's own
  EXPECT_TRUE(base::exists_entry(folder(getppid())));  // a copy that still runs
  EXPECT_TRUE(base::exists_entry(apps / ".Quarlox-update-notapid"));
  EXPECT_EQ(snapshot(app), before);
  EXPECT_EQ(log_count(fmt::format("removed {}, left by an update that did not finish", folder(child).string())), 1u);

  // One that holds the only copy of the old app stays.
  fs::create_directories(folder(child) / "Quarlox-old.app" / "Contents");
  // With the app gone from its place, the copy in the leftover folder is the last one. Once the
  // app is back, the same folder is removed on the next call, so what decides is whether the app
  // exists and not merely that an old copy is present.
  fs::rename(app, apps / "elsewhere");
  update::remove_stale_work(apps, app);
  EXPECT_TRUE(base::exists_entry(folder(child) / "Quarlox-old.app" / "Contents"));
  fs::rename(apps / "elsewhere", app);
  update::remove_stale_work(apps, app);
  EXPECT_FALSE(base::exists_entry(folder(child)));
}

}  // namespace
