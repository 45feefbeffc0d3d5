/*
 * Checks the base helpers through their public calls: child processes, errors, durations, text,
 * threads, channels, observed values, time, JSON and files. Many tests walk a table of inputs and
 * expected results, and stream the case into the assertion so that a failure names it. The
 * environment and the log sink belong to the whole process, so the tests that change them undo it
 * at their end. The channel tests need the test thread to process Qt events, because handlers run
 * from there. The file tests work inside a temporary home and put links, FIFOs and devices where
 * an ordinary file is expected.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <atomic>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/global.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

// A variable the app set only for itself stays out of the programs it starts;
// the rest of its environment, and the same name with another value, go in.
TEST(Process, ChildrenGetTheEnvironmentWithoutTheEntriesKeptFromThem) {
  setenv("QUARLOX_TEST_OWN", "mine", 1);
  setenv("QUARLOX_TEST_SHARED", "ours", 1);
  // The entry is matched as name and value together, which is why the same name with "changed"
  // reaches the child below.
  base::keep_from_children("QUARLOX_TEST_OWN=mine");
  auto shown = [] {
    // In the shell, ${NAME-unset} falls back only when the variable is absent. An entry passed on
    // with an empty value would print as empty and fail the comparison.
    auto r = base::run("sh", {"-c", "echo ${QUARLOX_TEST_OWN-unset} $QUARLOX_TEST_SHARED"}, 5s);
    return r ? r->output : std::string("could not run sh");
  };
  EXPECT_EQ(shown(), "unset ours\n");
  setenv("QUARLOX_TEST_OWN", "changed", 1);
  EXPECT_EQ(shown(), "changed ours\n");
  // Back to the withheld value; with "changed" still set, the helper would see the variable
  // whatever For::Self does.
  setenv("QUARLOX_TEST_OWN", "mine", 1);
  // One of the program's own helpers gets the entry all the same.
  testing_support::TempHome dir;
  const std::string out = (dir.path() / "own.txt").string();
  // The argument after the script becomes $0, here the output path. The script writes a .part file
  // and renames it, so the polling loop below can't read a file that exists but is still empty.
  ASSERT_TRUE(base::start_detached(
      "sh", {"-c", "echo ${QUARLOX_TEST_OWN-unset} > \"$0.part\" && mv \"$0.part\" \"$0\"", out}, base::For::Self));
  std::string seen;
  // A detached child can't be joined, so the file is polled for up to 2000 rounds of 10 ms, about
  // 20 seconds. A failed read only means another round.
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    if (auto text = base::read_file(out)) seen = *text;
  }
  EXPECT_EQ(seen, "mine\n");
  unsetenv("QUARLOX_TEST_OWN");
  unsetenv("QUARLOX_TEST_SHARED");
}

TEST(Error, ChainShowsOutermostFirst) {
  // Each context call wraps what is there, so the message added last comes first. Plain {} prints
  // just that one, {:#} the whole chain.
  base::Error e =
      base::Error("Permission denied (os error 13)").context("creating screenshot file").context("writing screenshot");
  EXPECT_EQ(fmt::format("{}", e), "writing screenshot");
  EXPECT_EQ(fmt::format("{:#}", e), "writing screenshot: creating screenshot file: Permission denied (os error 13)");
  base::Result<int> r = base::fail("inner");
  r = std::move(r).context("outer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "outer: inner");
  base::Result<int> good = 3;
  // On a success, context passes the value through and the message goes unused.
  EXPECT_EQ(*std::move(good).context("unused"), 3);
  EXPECT_EQ(base::os_error(2).full(), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error(2).os_code, 2);
}

TEST(Duration, LargestUnitWithoutTrailingZeros) {
  // Only zeros at the end of the fraction go: 1000001ns is 1.000001ms with its inner zeros, 1500ms
  // is 1.5s. Seconds are the largest unit, so 60s stays 60s.
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {41500us, "41.5ms"},       {2s, "2s"},   {1500ms, "1.5s"}, {999ns, "999ns"},          {1us, "1\u00b5s"},
      {1234567ns, "1.234567ms"}, {0ns, "0ns"}, {60s, "60s"},     {1000001ns, "1.000001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::format_duration(c.d), c.text) << c.d.count();
}

TEST(Text, Utf8AndWhiteSpace) {
  EXPECT_TRUE(base::is_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a lead byte without its continuation, an overlong slash, a surrogate, a code point
  // above U+10FFFF, and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(base::is_utf8(bad)) << bad;
  // The literals are split because a hex escape takes every hex digit that follows: "\xFFb" would
  // be one escape, not a byte and a letter.
  EXPECT_EQ(base::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // U+3000 ideographic space and U+00A0 are White_Space; U+200B zero-width space is not.
  EXPECT_EQ(base::trim("\xE3\x80\x80\xC2\xA0 x y\t\n"), "x y");
  EXPECT_EQ(base::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(base::trim("   "), "");
  // E2 80 A8 is U+2028, the line separator, which splits words too. Runs of white space and those
  // at the ends give no empty words.
  auto words = base::split_white_space(
      "  a  b\xE2\x80\xA8"
      "c ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "c");
  // Counts code points, not bytes: five bytes here make three characters.
  EXPECT_EQ(base::char_count("\xC3\xA9t\xC3\xA9"), 3u);
}

TEST(Text, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(base::eq_ignore_ascii_case("BeArEr", "bearer"));
  // Non-ASCII letters are not folded: the Turkish dotted I stays different.
  EXPECT_FALSE(base::eq_ignore_ascii_case("\xC4\xB0", "i"));
  EXPECT_EQ(base::ascii_lower("\xC3\x89TAT"), "\xC3\x89tat");
}

TEST(Thread, NamesAreCutTo15Bytes) {
  // The name has 16 bytes and loses its last one. Linux allows 16 for a thread name including the
  // terminating NUL.
  EXPECT_EQ(base::thread_name("update-check-now"), "update-check-no");
  EXPECT_EQ(base::thread_name("ocr"), "ocr");
  // A cut never splits a character.
  EXPECT_EQ(base::thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");
}

TEST(Thread, EscapedExceptionEndsOnlyThatThread) {
  // Static, so that the sink can be a lambda without captures.
  static std::vector<std::string> lines;
  base::set_log_sink([](std::string_view m) { lines.emplace_back(m); });
  auto t = base::spawn("deliver", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  // The join must come before the sink is taken out and the lines are read: until then the thread
  // may still be reporting.
  t->join();
  base::set_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "panic: thread 'deliver': boom");
}

TEST(Channel, DeliversInOrderOnTheUiThreadAndClosesWithLastSender) {
  QObject context;
  std::vector<int> got;
  bool closed = false;
  auto sender = base::channel<int>(
      &context,
      [&](int v) {
        EXPECT_TRUE(base::on_ui_thread());
        got.push_back(v);
      },
      [&] { closed = true; });
  // The worker owns a copy of the sender, which is gone once it is joined. From then on only the
  // local sender keeps the channel open.
  std::thread worker([s = sender] {
    for (int i = 0; i < 100; ++i) s.send(i);
  });
  worker.join();
  // Joining the worker isn't enough: the values wait until this thread processes events.
  ASSERT_TRUE(testing_support::pump_until([&] { return got.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(closed);
  // Overwriting the last sender with an empty one is what closes the channel. The notice also
  // arrives through the event loop, hence the second pump.
  sender = base::Sender<int>();
  ASSERT_TRUE(testing_support::pump_until([&] { return closed; }));
}

TEST(Channel, AContextDestroyedWhileWorkersSendClosesTheChannel) {
  // Workers send while the UI thread destroys the context: no send may reach
  // the object once it is going (the sanitizer build sees one that does), and
  // every send after it answers false.
  for (int round = 0; round < 300; ++round) {
    auto* context = new QObject;
    std::atomic<int> got = 0;
    auto sender = base::channel<int>(context, [&](int) { ++got; });
    // Holds both workers back until the context is about to be deleted, so that sends and
    // destruction overlap. The outcome depends on timing, hence the many rounds.
    std::atomic<bool> go = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w)
      workers.emplace_back([s = sender, &go] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) (void)s.send(i);
      });
    go = true;
    delete context;
    for (auto& w : workers) w.join();
    EXPECT_FALSE(sender.send(1));
    // Gives anything still queued its chance to run. This thread handled no events before the
    // delete, so a count above 0 would mean a delivery after the context was gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(got.load(), 0);
  }
}

TEST(Global, ObserversRunInSubscriptionOrderAfterEachUpdate) {
  base::Global<int> g(1);
  std::vector<std::string> seen;
  g.subscribe([&](const int& v) { seen.push_back("a" + std::to_string(v)); });
  g.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
  // The starting value 1 is not reported on subscribing; the observers first hear of 5.
  g.update([](int& v) { v = 5; });
  EXPECT_EQ(seen, (std::vector<std::string>{"a5", "b5"}));
}

TEST(Global, ObserversLeaveByIdOrWithTheirSubscriptionAlsoWhileBeingTold) {
  base::Global<int> g(1);
  std::vector<std::string> seen;
  // Declared ahead of the first observer, which captures it by reference and reads the id only
  // when told. It is filled in below.
  uint64_t b = 0;
  // a removes b while being told: b is not told this time, nor later.
  const uint64_t a = g.subscribe([&](const int& v) {
    seen.push_back("a" + std::to_string(v));
    g.unsubscribe(b);
  });
  b = g.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
  {
    // This observer lives as long as the Subscription: it hears 2, and is gone at the closing
    // brace before 3 is set.
    base::Subscription c = g.watch([&](const int& v) { seen.push_back("c" + std::to_string(v)); });
    g.set(2);
    EXPECT_EQ(g.observer_count(), 2u);
  }
  // The first observer now unsubscribes an id that has already left, which must do no harm.
  g.set(3);
  g.unsubscribe(a);
  g.set(4);
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", "c2", "a3"}));
  EXPECT_EQ(g.observer_count(), 0u);
}

TEST(Time, FormatsWithMillisecondsAndEnglishNames) {
  // 2025-03-03 04:05:06.789 UTC (the tests run with TZ=UTC).
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740974706789));
  EXPECT_EQ(base::format_time(t, "%Y-%m-%d %H:%M:%S%.3f"), "2025-03-03 04:05:06.789");
  EXPECT_EQ(base::format_time(t, "%b %-d, %H:%M"), "Mar 3, 04:05");
  // %% gives a single percent sign, and an unknown specifier such as %q is copied as it stands.
  EXPECT_EQ(base::format_time(t, "%B %Y|%Y-%m|%%|%q"), "March 2025|2025-03|%|%q");
  // Times before 1970 keep their milliseconds positive.
  EXPECT_EQ(base::format_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)), "%S%.3f"),
            "59.999");
}

TEST(Json, StringEscapesAreTheFixedOnes) {
  std::string out;
  base::append_json_string(out, "q\"b\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9/");
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9/\"");
}

// Each member handed over as name, "*" when repeated, "=" and its value:
// n null, b bool, i negative, u unsigned, f float, s string, o object, a array.
TEST(Json, MembersAreTheTopLevelOnesInOrderWithTheirRepeats) {
  using End = base::JsonEnd;
  struct Case {
    const char* text;
    End end;
    const char* members;
  };
  // 18446744073709551615 is the largest 64-bit unsigned number and must arrive exact, not rounded
  // through a float.
  const Case cases[] = {
      {R"({})", End::Read, ""},
      {R"({"a":null,"b":true,"c":-1,"d":18446744073709551615,"e":1.5,"f":"x\ty"})", End::Read,
       "a=n b=b1 c=i d=u18446744073709551615 e=f f=sx\ty"},
      // Nested keys are neither members nor repeats, however deep.
      {R"({"a":1,"o":{"a":2,"k":{"a":3},"k":4},"l":[{"a":5},[6]],"z":7})", End::Read, "a=u1 o=o l=a z=u7"},
      {R"({"a":1,"b":2,"a":"x","a":{}})", End::Read, "a=u1 b=u2 a*=sx a*=o"},
      {R"(  {"a":1} )", End::Read, "a=u1"},
      {R"([{"a":1}])", End::NotObject, ""},
      {R"("a")", End::NotObject, ""},
      {R"(5)", End::NotObject, ""},
      {R"(null)", End::NotObject, ""},
      // What came before a fault is handed over.
      {R"({"a":1,"b":)", End::Malformed, "a=u1"},
      {R"({"a":1} {"b":2})", End::Malformed, "a=u1"},
      {R"({"a":1,})", End::Malformed, "a=u1"},
      {R"({"a" 1})", End::Malformed, ""},
      {"", End::Malformed, ""},
      {"{\"a\":\"\xc3\x28\"}", End::Malformed, ""},
      // The reader stops at a member named "stop".
      {R"({"a":1,"stop":2,"b":3,"c":)", End::Stopped, "a=u1 stop=u2"},
  };
  for (const Case& c : cases) {
    std::string got;
    // The callback runs as each member is read, so got already holds the members before a fault
    // when the read ends.
    const base::JsonRead read = base::read_json_members(c.text, [&](base::JsonMember& m) {
      const base::JsonValue& v = m.value;
      using T = base::JsonValue::Type;
      if (!got.empty()) got += ' ';
      got += m.name + (m.repeated ? "*=" : "=");
      switch (v.type) {
        case T::Null: got += 'n'; break;
        case T::Bool: got += v.flag ? "b1" : "b0"; break;
        case T::Integer: got += 'i'; break;
        case T::Unsigned: got += 'u' + std::to_string(v.number); break;
        case T::Float: got += 'f'; break;
        case T::String: got += 's' + v.text; break;
        case T::Binary: got += 'x'; break;
        case T::Object: got += 'o'; break;
        case T::Array: got += 'a'; break;
      }
      // Returning false ends the read. The "stop" case breaks off after "c":, so its result of
      // Stopped rather than Malformed shows that the rest was not parsed.
      return m.name != "stop";
    });
    EXPECT_EQ(read.end, c.end) << c.text;
    EXPECT_EQ(got, c.members) << c.text;
    // A fault is told in the parser's words, without its bracketed tag.
    if (c.end == End::Malformed) EXPECT_TRUE(read.message.starts_with("parse error at ")) << read.message;
    else EXPECT_EQ(read.message, "") << c.text;
  }
}

TEST(Text, OutsideTextLosesControlsFormatsAndSeparatorsAndIsCutTo300) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::string e = "\xE2\x80\xA6";  // the ellipsis
  struct Case {
    std::string in, out;
  };
  // The limit counts characters, and the ellipsis is one of them: 300 x stay whole, 301 become 299
  // and the ellipsis. The NUL case passes its length of 8, since a string built from the bare
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
      {std::string("nul\0del\x7f", 8), "nul" + r + "del" + r},
      {"c1 \xC2\x85 and \xC2\x9F", "c1 " + r + " and " + r},
      {"bad \xff utf-8", "bad " + r + " utf-8"},
      {"ok/\u202Egnp.exe", "ok/" + r + "gnp.exe"},
      {"line\u2028para\u2029zw\u200Bsoft\u00AD", "line" + r + "para" + r + "zw" + r + "soft" + r},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      // An emoji sequence keeps its joiner.
      {"family \U0001F469\u200D\U0001F467", "family \U0001F469\u200D\U0001F467"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(299, 'x') + e},
      {std::string(3'000'000, 'y') + "\n", std::string(299, 'y') + e},
  };
  for (const Case& c : cases) {
    const std::string got = base::outside_text(c.in);
    EXPECT_EQ(got, c.out) << c.in.substr(0, 20);
    EXPECT_LE(base::char_count(got), base::OUTSIDE_TEXT_LIMIT);
  }
}

TEST(Files, OnlyRegularFilesAreReadAndNoMoreThanTheLimit) {
  testing_support::TempHome home;
  // Takes a string_view so that a name with a NUL inside reaches the path at full length.
  const auto at = [&](std::string_view name) { return home.path() / name; };
  home.write("ten.png", "0123456789");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the refusal
  // must not depend on such an open.
  ASSERT_EQ(mkfifo(at("pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(at("folder.png"));
  ASSERT_EQ(symlink("ten.png", at("link.png").c_str()), 0);
  // An endless device behind a link: what counts is the file the link leads to, as link.png, which
  // is read, also shows.
  ASSERT_EQ(symlink("/dev/zero", at("zero.png").c_str()), 0);
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    std::optional<size_t> limit;  // none: read_file, the file's own size
    std::string error;            // empty: read whole
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. A file over the
  // limit is an error, not a shortened read.
  const std::vector<Case> cases = {
      {"ten.png", 10, ""},
      {"link.png", 10, ""},
      {"ten.png", std::nullopt, ""},
      {"ten.png", 9, "it is larger than 9 bytes"},
      {"pipe.png", 10, "it is not a regular file"},
      {"pipe.png", std::nullopt, "it is not a regular file"},
      {"zero.png", 10, "it is not a regular file"},
      {"zero.png", std::nullopt, "it is not a regular file"},
      {"folder.png", 10, "it is not a regular file"},
      {"missing.png", 10, "No such file or directory (os error 2)"},
      // The system would open ten.png, which is not the file named.
      {"ten.png\0.jpg"sv, 10, "its path holds a NUL character"},
      {"ten.png\0.jpg"sv, std::nullopt, "its path holds a NUL character"},
  };
  for (const Case& c : cases) {
    auto got = c.limit ? base::read_regular(at(c.name), *c.limit) : base::read_file(at(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().full(), c.error) << c.name;
    }
  }
}

TEST(Files, AppendsGoOnlyToARegularFileAndEndATornLineFirst) {
  testing_support::TempHome home;
  const auto at = [&](const char* name) { return home.path() / name; };
  // The last line lacks its newline, as after an interrupted write. The append must end it first,
  // or the new record would run into the broken one.
  home.write("torn.jsonl", "{\"a\":1}\n{\"b\"");
  ASSERT_EQ(mkfifo(at("pipe.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", at("zero.jsonl").c_str()), 0);
  ASSERT_TRUE(base::append_regular(at("torn.jsonl"), "{\"c\":3}\n"));
  EXPECT_EQ(home.read("torn.jsonl"), "{\"a\":1}\n{\"b\"\n{\"c\":3}\n");
  // A missing file is created, and nothing is put ahead of its first line.
  ASSERT_TRUE(base::append_regular(at("new.jsonl"), "x\n"));
  EXPECT_EQ(home.read("new.jsonl"), "x\n");
  for (const char* name : {"pipe.jsonl", "zero.jsonl"}) {
    // A FIFO holds 64 KiB before a writer would wait: more than that must not block.
    const std::string big(1 << 17, 'x');
    // 1 << 17 is 131072 bytes, twice the 64 KiB.
    auto r = base::append_regular(at(name), big);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().full(), "it is not a regular file") << name;
  }
}

TEST(Files, AtomicWriteNeverFollowsWhatStandsAtTheTemporaryName) {
  testing_support::TempHome home;
  const auto file = home.path() / "settings.json";
  const auto tmp = home.path() / "settings.json.tmp";
  const auto target = home.path() / "target";
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&] { std::filesystem::create_symlink(target, tmp); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(home.path() / "nowhere", tmp); }},
      {"an old file open to all",
       [&] {
         home.write("settings.json.tmp", "old");
         // Opens the mode wide, so that the 0600 expected below can't be left over from the old
         // file.
         chmod(tmp.c_str(), 0666);
       }},
  };
  for (const Case& c : cases) {
    // Written anew each round, so that damage done in one case can't show up in the next.
    home.write("target", "keep me");
    // Removes a link itself, not its target, and is no error when nothing is there, as in the
    // first round.
    std::filesystem::remove(tmp);
    c.put();
    ASSERT_TRUE(base::write_atomic(file, tmp, "{}", 0600, "settings")) << c.what;
    EXPECT_EQ(home.read("target"), "keep me") << c.what;
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere")) << c.what;
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that had been renamed into place
    // and report a regular file.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(home.read("settings.json"), "{}") << c.what;
  }
}
