/*
 * Checks the path from a capture to searchable text. A capture is queued by want, handed out
 * newest first by take, and read by read_capture, which decodes the picture, runs a recogniser
 * passed in as a function, stores the text in text.jsonl and the word boxes under text/, and sends
 * the text to a sink. Tests pass their own sink and often their own recogniser. ENABLED, WORK and
 * DONE are shared by the process, so the fixture resets them around its tests; DONE.ids without a
 * value means that the stored records are not loaded yet.
 */
#include "library/ocr.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

#include "services/settings.h"
#include "library/history.h"
#include "library/history_filter.h"
#include "library/ocr_imp.h"
#include "library/text_picture.h"
#include "support/temp_home.h"

using ocr::Capture;
using ocr::Line;
using ocr::Reading;
using ocr::Word;
using Texts = std::vector<std::pair<uint64_t, std::string>>;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count as well: "aa" is found
  // twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A temporary data folder with the reader's state reset: reading on, the
// stored records loaded (none), an empty queue.
class Reader : public ::testing::Test {
 protected:
  // emplace gives DONE.ids an empty set, meaning loaded with nothing read. Left without a value it
  // would mean not loaded, and then want does not filter out captures already read.
  void SetUp() override {
    ocr::ENABLED = true;
    ocr::WORK.queue.clear();
    ocr::DONE.ids.emplace();
  }
  void TearDown() override {
    ocr::ENABLED = false;
    ocr::WORK.queue.clear();
    ocr::DONE.ids.reset();
  }

  // A small picture file for a capture.
  Capture capture(uint64_t id) const {
    const auto file = home.path() / ("capture-" + std::to_string(id) + ".png");
    QImage picture(8, 8, QImage::Format_RGBA8888);
    picture.fill(Qt::white);
    picture.save(QString::fromStdString(file.string()));
    return {id, file};
  }
  std::string log() const { return home.read("quarlox.log"); }
  bool exists(const std::string& name) const { return std::filesystem::exists(home.path() / name); }

  // A recogniser that answers `reading` and counts its calls.
  ocr::Recogniser answering(Reading reading) {
    return [this, reading](const QImage&) -> base::Result<Reading> {
      ++recognised;
      return reading;
    };
  }
  ocr::TextSink sink() {
    return [this](Texts t) { sent.push_back(std::move(t)); };
  }

  testing_support::TempHome home;
  int recognised = 0;
  std::vector<Texts> sent;
};

// A PNG of `width` x `height` transparent pixels, deflated row by row: its
// pixels are never held here.
std::string blank_png(uint32_t width, uint32_t height) {
  const auto be = [](std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  // A chunk is length, type, data and checksum. The length counts the data alone, while the
  // checksum covers type and data, so `body` joins those two after the length is written.
  const auto chunk = [&](const char* type, const std::string& data) {
    be(png, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    be(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  be(header, width);
  be(header, height);
  chunk("IHDR", header + std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA
  // A row is one filter byte and four bytes a pixel, so 36001 bytes at a width of 9000. The zero
  // filter byte means unfiltered, which lets the same row serve for the whole picture.
  std::string row(1 + size_t(width) * 4, '\0'), packed;
  z_stream z{};
  deflateInit(&z, 1);
  char out[1 << 16];
  // One pass more than there are rows: the last one has no input and passes Z_FINISH, which writes
  // out what zlib still holds and ends the stream.
  for (uint32_t y = 0; y <= height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return png;
}

// The quotes and the line break need escaping in the records, and the fractions are exact in
// binary, so the boxes can be compared for equality after being written and read back.
const Reading TWO_LINES{
    "Hello \"world\"\nsecond",
    {{12.5f, 8.25f, 40, 10, "Hello"}, {60, 8.25f, 48.5f, 10, "\"world\""}, {12.5f, 30, 50, 10, "second"}}};

}  // namespace

// The cases are checked both ways, written and parsed back. The third id is the largest 64-bit
// value, which a parser going through double would round. A control character without a short
// escape becomes a four-digit one, as 0x1f does, while DEL is written raw.
TEST(TextRecords, RecordLinesAreCompactWithTheirOwnEscapes) {
  const std::pair<Line, std::string> cases[] = {
      {{42, "a\nb", true}, R"({"id":42,"text":"a\nb","boxes":true})"},
      {{7, "", true}, R"({"id":7,"text":"","boxes":true})"},
      {{18446744073709551615ull, "x", false}, R"({"id":18446744073709551615,"text":"x","boxes":false})"},
      {{1, "q\"b\\s\b\t\f\r\x01\x1f", true}, R"({"id":1,"text":"q\"b\\s\b\t\f\r\u0001\u001f","boxes":true})"},
      // DEL and everything beyond ASCII stay as they are.
      {{2, "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 /", true},
       "{\"id\":2,\"text\":\"\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 /\",\"boxes\":true}"},
  };
  for (const auto& [line, text] : cases) {
    EXPECT_EQ(ocr::record_line(line), text);
    EXPECT_EQ(ocr::parse_line(text), line) << text;
  }
}

// A missing `boxes` counts as false and unknown keys are passed over, but a repeated id, a wrong
// type or anything other than blanks after the object drops the whole record. The id must be
// written as a non-negative integer, so 5.0 fails although its value is whole.
TEST(TextRecords, ReadingARecordBack) {
  const std::pair<std::string, std::optional<Line>> cases[] = {
      {R"({"id":5,"text":"t"})", Line{5, "t", false}},
      {R"({"text":"t","boxes":true,"id":5,"other":[1,{"a":2}]})", Line{5, "t", true}},
      {R"({"id":5,"text":"t","boxes":false}  )", Line{5, "t", false}},
      {R"({"id":5,"text":"\u00e9\ud83d\ude00"})", Line{5, "\xC3\xA9\xF0\x9F\x98\x80", false}},
      {R"({"id":5,"text":"t","id":6})", std::nullopt},
      {R"({"id":5,"text":"t"} x)", std::nullopt},
      {R"({"id":5,"text":"t"}{})", std::nullopt},
      {R"({"id":-5,"text":"t"})", std::nullopt},
      {R"({"id":5.0,"text":"t"})", std::nullopt},
      {R"({"id":"5","text":"t"})", std::nullopt},
      {R"({"id":5,"text":null})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"({"text":"t"})", std::nullopt},
      {R"({"id":5,"text":"t","boxes":1})", std::nullopt},
      {R"({"id":5,"text":"t","boxes":null})", std::nullopt},
      {R"([5,"t",true])", std::nullopt},
      {R"({"id":5,"text":"t")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(ocr::parse_line(text), line) << text;
}

// Records in the written form are read on a short path; it must agree with
// the JSON reading on every line of that form, the odd ones included.
TEST(TextRecords, RecordsInTheWrittenFormReadAsJson) {
  // The fourth text holds an escaped copy of a record's own ending, so the end of the string must
  // be found by following the escapes and not by searching for that pattern. Of the refused ids,
  // one has a leading zero, which JSON forbids, and the other is the largest 64-bit value plus
  // one.
  const std::pair<std::string, std::optional<Line>> cases[] = {
      {R"({"id":0,"text":"a\/b\u0041\u001f\u007f","boxes":false})", Line{0, "a/bA\x1f\x7f", false}},
      {R"({"id":9,"text":"\u00e9 \u00E9\ud83d\ude00","boxes":true})",
       Line{9, "\xC3\xA9 \xC3\xA9\xF0\x9F\x98\x80", true}},
      {R"({"id":9,"text":"\u0000","boxes":true})", Line{9, std::string(1, '\0'), true}},
      {R"({"id":9,"text":"a\"},\"boxes\":true}","boxes":true})", Line{9, "a\"},\"boxes\":true}", true}},
      {R"({"id":05,"text":"t","boxes":true})", std::nullopt},
      {R"({"id":18446744073709551616,"text":"t","boxes":true})", std::nullopt},
      {R"({"id":9,"text":"\x","boxes":true})", std::nullopt},
      {R"({"id":9,"text":"\u12","boxes":true})", std::nullopt},
      {R"({"id":9,"text":"\ud800","boxes":true})", std::nullopt},
      {R"({"id":9,"text":"t\","boxes":true})", std::nullopt},
      {R"({"id":9,"text":"t","boxes":True})", std::nullopt},
      {"{\"id\":9,\"text\":\"a\tb\",\"boxes\":true}", std::nullopt},
      {"{\"id\":9,\"text\":\"\xff\",\"boxes\":true}", std::nullopt},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(ocr::parse_line(text), line) << text;
}

// JSON cannot write infinity or NaN, so they become null, and null reads back as NaN: an infinite
// x does not return as infinite. The third word is checked field by field because NaN does not
// equal itself. 1/3 shows the shortest form: 0.33333334 has just enough digits to give the same
// float back.
TEST(TextRecords, WordBoxFilesUseTheShortestFloatAndNullForTheRest) {
  const std::vector<Word> words{{12.5f, 8.25f, 0.1f, 1.0f / 3, "a\"b"},
                                {-0.0f, 1e20f, 16777216.0f, 3.0f, "caf\xC3\xA9\n"},
                                {INFINITY, -INFINITY, NAN, 0, ""}};
  EXPECT_EQ(ocr::boxes_json(words),
            "[[12.5,8.25,0.1,0.33333334,\"a\\\"b\"],[-0,1e+20,16777216,3,\"caf\xC3\xA9\\n\"],"
            "[null,null,null,0,\"\"]]");
  EXPECT_EQ(ocr::boxes_json({}), "[]");

  auto back = ocr::parse_boxes(ocr::boxes_json(words));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0], words[0]);
  EXPECT_EQ((*back)[1], words[1]);
  EXPECT_TRUE(std::isnan((*back)[2].x) && std::isnan((*back)[2].y) && std::isnan((*back)[2].width));
  EXPECT_EQ((*back)[2].height, 0);
}

// The bits are random rather than the values, so tiny, huge and negative floats turn up, and the
// fixed seed repeats the same run. One pattern in 256 has the exponent of infinity and NaN, about
// 780 of the 200000, and those must give null. memcmp is used because == would let 0 and -0 pass
// as equal.
TEST(TextRecords, EveryFloatReadsBackAsItself) {
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t bits = random();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    std::string text;
    ocr::append_json_float(text, value);
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    float back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

// The file is taken whole or not at all: in the last case the first entry is a good word, yet the
// stray 7 makes the result empty. The result does not tell a missing file from a bad one, since
// both give no words.
TEST_F(Reader, WordsOfACaptureComeFromItsBoxFile) {
  EXPECT_TRUE(ocr::words(3).empty());  // no file
  home.write("text/3.json", ocr::boxes_json(TWO_LINES.words));
  EXPECT_EQ(ocr::words(3), TWO_LINES.words);
  const std::string invalid[] = {
      "",
      "{}",
      "[[1,2,3,4]]",
      "[[1,2,3,4,\"w\",5]]",
      "[[1,\"2\",3,4,\"w\"]]",
      "[[1,2,3,4,5]]",
      "[[1,2,3,4,\"w\"]] [",
      "[[1,2,3,4,\"w\"],7]",
  };
  for (const std::string& text : invalid) {
    home.write("text/3.json", text);
    EXPECT_TRUE(ocr::words(3).empty()) << text;
  }
}

// Record 3 comes twice: the later text wins, but the id counts as read because the earlier line
// has boxes. Record 4 has no boxes, so its text is kept while the id stays out of `read`. The line
// with 6 and 7 run together is dropped whole, and 8 loads without a line end.
TEST_F(Reader, LoadingKeepsTheLaterRecordAndSkipsBadLines) {
  home.write("text.jsonl",
             "{\"id\":1,\"text\":\"one\",\"boxes\":true}\n"
             "{\"id\":9,\"text\":\"bad \xFF\",\"boxes\":true}\n"  // not UTF-8: skipped, loading goes on
             "{\"id\":2,\"text\":\"two\",\"boxes\":true}\n"
             "not json\n"
             "{\"id\":3,\"text\":\"a\",\"boxes\":true}\n"
             "{\"id\":3,\"text\":\"b\"}\n"
             "{\"id\":4,\"text\":\"four\"}\n"
             "\n"
             "{\"id\":5,\"text\":\"crlf\",\"boxes\":true}\r\n"
             "{\"id\":6,\"text\":\"torn\",\"boxes\":true}{\"id\":7,\"text\":\"x\",\"boxes\":true}\n"
             "{\"id\":8,\"text\":\"\",\"boxes\":true}");
  const ocr::Stored stored = ocr::load(ocr::text_file());
  EXPECT_EQ(stored.read, (std::set<uint64_t>{1, 2, 3, 5, 8}));
  EXPECT_EQ(stored.texts,
            (std::map<uint64_t, std::string>{{1, "one"}, {2, "two"}, {3, "b"}, {4, "four"}, {5, "crlf"}, {8, ""}}));

  ocr::DONE.ids.reset();
  ocr::begin({"English"}, sink());
  const auto names = ocr::languages();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>{"English"});
  EXPECT_EQ(ocr::DONE.ids, stored.read);
  EXPECT_EQ(count(log(), "text read from 5 captures before"), 1u);
  // One message with every stored text that is not empty, in id order.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Texts{{1, "one"}, {2, "two"}, {3, "b"}, {4, "four"}, {5, "crlf"}}));
}

TEST_F(Reader, StartingWithoutRecordsSendsNothing) {
  ocr::DONE.ids.reset();
  ocr::begin({}, sink());
  EXPECT_EQ(ocr::DONE.ids, std::set<uint64_t>{});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(count(log(), "captures before"), 0u);
}

TEST_F(Reader, ACaptureGetsBothRecordsOnce) {
  const Capture c = capture(42);
  // read_capture gives true when the recogniser returned a reading, even if nothing of it could be
  // kept, and false when the capture was skipped or could not be read.
  EXPECT_TRUE(ocr::read_capture(c, answering(TWO_LINES), sink()));
  EXPECT_EQ(home.read("text.jsonl"), "{\"id\":42,\"text\":\"Hello \\\"world\\\"\\nsecond\",\"boxes\":true}\n");
  EXPECT_EQ(home.read("text/42.json"),
            "[[12.5,8.25,40,10,\"Hello\"],[60,8.25,48.5,10,\"\\\"world\\\"\"],[12.5,30,50,10,\"second\"]]");
  EXPECT_EQ(mode_of(ocr::text_file()), 0600u);
  EXPECT_EQ(mode_of(ocr::boxes_folder() / "42.json"), 0600u);
  EXPECT_EQ(ocr::words(42), TWO_LINES.words);
  EXPECT_EQ(sent, (std::vector<Texts>{{{42, TWO_LINES.text}}}));

  // Read already: skipped without the recogniser and without a pause.
  EXPECT_FALSE(ocr::read_capture(c, answering(TWO_LINES), sink()));
  EXPECT_EQ(recognised, 1);
  EXPECT_EQ(ocr::load(ocr::text_file()).read, std::set<uint64_t>{42});
}

TEST_F(Reader, APictureWithoutTextIsMarkedWithoutAMessageOrBoxFile) {
  // The line with empty text keeps the capture from being read again after a restart, as load
  // counts its id as read. The box folder is not even created.
  EXPECT_TRUE(ocr::read_capture(capture(7), answering({}), sink()));
  EXPECT_EQ(home.read("text.jsonl"), "{\"id\":7,\"text\":\"\",\"boxes\":true}\n");
  EXPECT_FALSE(exists("text"));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(ocr::DONE.ids->contains(7));
}

// The count of 0 shows that a picture that cannot be decoded does not reach the recogniser.
// Nothing is written or marked after a failure, so the capture can be queued and read again later.
TEST_F(Reader, UnreadablePicturesAndFailedReadsLeaveTheCaptureUnmarked) {
  home.write("broken.png", "not a picture");
  for (const Capture& c : {Capture{1, home.path() / "missing.png"}, Capture{2, home.path() / "broken.png"}}) {
    EXPECT_FALSE(ocr::read_capture(c, answering(TWO_LINES), sink()));
  }
  EXPECT_EQ(recognised, 0);

  const Capture c = capture(3);
  auto failing = [](const QImage&) -> base::Result<Reading> {
    return base::Error("recognition failed").context("the text reader could not read the picture");
  };
  EXPECT_FALSE(ocr::read_capture(c, failing, sink()));
  EXPECT_EQ(count(log(), "could not read the text in " + c.second.string() +
                             ": the text reader could not read the picture: recognition failed"),
            1u);
  EXPECT_FALSE(exists("text.jsonl"));
  EXPECT_TRUE(ocr::DONE.ids->empty());
  EXPECT_TRUE(sent.empty());
}

// Above the big-picture size both sides are scaled by the square root of READING_PIXELS over the
// picture's pixels, then rounded down. For 9000 x 4000 that is the root of 8388608 / 36000000,
// about 0.4827, giving 4344.5 and 1930.9, so 4344 x 1930. Rounding up could push the product over
// the bound.
TEST(ReadingSize, CapturesUpToTheBigPictureSizeAreReadWholeAndBiggerOnesAtAFewMillionPixels) {
  const std::pair<QSize, QSize> cases[] = {
      {{1920, 1080}, {1920, 1080}},
      {{7680, 4320}, {7680, 4320}},  // an 8K screen
      {{8192, 4096}, {8192, 4096}},  // 8-bit RGBA of exactly the big-picture size
      {{8192, 4097}, {4095, 2048}},
      {{15360, 4320}, {5461, 1536}},  // two 8K screens side by side
      {{16384, 16383}, {2896, 2896}},
      {{9000, 4000}, {4344, 1930}},
      // A side of one pixel cannot shrink: the other takes the whole bound.
      {{1, 40'000'000}, {1, 8'388'608}},
      {{40'000'000, 1}, {8'388'608, 1}},
  };
  for (const auto& [full, read] : cases) {
    EXPECT_EQ(ocr::reading_size(full), read) << full.width() << "x" << full.height();
    // Pictures read whole may be over READING_PIXELS: 8192 x 4096 is 33554432 pixels, four times
    // the bound.
    EXPECT_TRUE(read == full || int64_t(read.width()) * read.height() <= ocr::READING_PIXELS);
  }
}

TEST_F(Reader, ABigCaptureIsReadSmallerAndItsWordsComeBackInItsOwnPixels) {
  // 9000 x 4000 at four bytes a pixel is over the big-picture size.
  home.write("wide.png", blank_png(9000, 4000));
  QSize given;
  QImage::Format format = QImage::Format_Invalid;
  // One word over the lower half of the right half of what the reader is given.
  const ocr::Recogniser right_half = [&](const QImage& picture) -> base::Result<Reading> {
    given = picture.size();
    format = picture.format();
    // 9000 / 4344 and 4000 / 1930 differ a little, so words are scaled back with a factor for each
    // axis. The word starts at 2172, 965 in the small picture; 2172 * 9000 / 4344 is 4500 and 965
    // * 4000 / 1930 is 2000. The x factor used on y would give about 1999.3 and miss the
    // tolerance.
    const float w = static_cast<float>(picture.width()), h = static_cast<float>(picture.height());
    return Reading{"right", {{w / 2, h / 2, w / 2, h / 2, "right"}}};
  };
  ASSERT_TRUE(ocr::read_capture({5, home.path() / "wide.png"}, right_half, sink()));
  EXPECT_EQ(given, QSize(4344, 1930));
  EXPECT_EQ(format, QImage::Format_Grayscale8);
  const std::vector<Word> words = ocr::words(5);
  ASSERT_EQ(words.size(), 1u) << home.read("text/5.json");
  EXPECT_NEAR(words[0].x, 4500, 0.01);
  EXPECT_NEAR(words[0].y, 2000, 0.01);
  EXPECT_NEAR(words[0].width, 4500, 0.01);
  EXPECT_NEAR(words[0].height, 2000, 0.01);
  EXPECT_EQ(words[0].text, "right");
}

TEST_F(Reader, MissingLanguageDataIsLoggedOnce) {
  auto no_data = [](const QImage&) -> base::Result<Reading> {
    return base::Error("no language data in /nowhere").context(std::string(ocr::SETUP_FAILED));
  };
  // All three reads fail, yet the log gets one line, so a long queue does not repeat the same
  // complaint. The ids stay unmarked, which leaves the captures to be read once the data is there.
  for (uint64_t id : {1, 2, 3}) EXPECT_FALSE(ocr::read_capture(capture(id), no_data, sink()));
  EXPECT_EQ(count(log(), "the text reader could not start: no language data in /nowhere"), 1u);
  EXPECT_TRUE(ocr::DONE.ids->empty());
}

// Without the added line break the two records would share a line, and load drops such a line
// whole, as with 6 and 7 in the loading test, so both texts would be lost.
TEST_F(Reader, ATornLastLineIsEndedBeforeTheNextRecord) {
  home.write("text.jsonl", "{\"id\":1,\"text\":\"one\",\"boxes\":true}");
  EXPECT_TRUE(ocr::read_capture(capture(2), answering({"two", {}}), sink()));
  EXPECT_EQ(home.read("text.jsonl"),
            "{\"id\":1,\"text\":\"one\",\"boxes\":true}\n{\"id\":2,\"text\":\"two\",\"boxes\":true}\n");
  EXPECT_EQ(ocr::load(ocr::text_file()).read, (std::set<uint64_t>{1, 2}));
}

TEST_F(Reader, WriteFailuresAreLogged) {
  // A folder where the box folder should be: the text record is still kept.
  home.write("text", "a file");
  EXPECT_TRUE(ocr::read_capture(capture(1), answering(TWO_LINES), sink()));
  EXPECT_EQ(count(log(), "could not keep where the words in a capture sit: File exists (os error 17)"), 1u);
  EXPECT_TRUE(ocr::DONE.ids->contains(1));
  EXPECT_EQ(sent.size(), 1u);

  // A folder where "text.jsonl" should be: the capture stays unmarked and
  // its text does not reach the history.
  std::filesystem::remove(home.path() / "text");
  std::filesystem::remove(ocr::text_file());
  std::filesystem::create_directory(ocr::text_file());
  EXPECT_TRUE(ocr::read_capture(capture(2), answering(TWO_LINES), sink()));
  EXPECT_EQ(count(log(), "could not keep the text read from a capture: Is a directory (os error 21)"), 1u);
  // Marking and sending depend on the record being written. Had the id been marked, the capture
  // would be skipped from then on without its text being stored.
  EXPECT_FALSE(ocr::DONE.ids->contains(2));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Reader, TheQueueGivesTheNewestFirstAndEachCaptureOnce) {
  ocr::DONE.ids = std::set<uint64_t>{4};
  // 4 is read already and left out. Asking for 3 again keeps one entry and takes the later path,
  // so the newest path given for a capture is the one that is read.
  ocr::want({{1, "a.png"}, {3, "c.png"}, {4, "d.png"}, {2, "b.png"}});
  ocr::want({{3, "c2.png"}});
  std::vector<Capture> taken;
  while (!ocr::WORK.queue.empty()) taken.push_back(ocr::take());
  EXPECT_EQ(taken, (std::vector<Capture>{{3, "c2.png"}, {2, "b.png"}, {1, "a.png"}}));

  // Before the records are loaded nothing is filtered here.
  ocr::DONE.ids.reset();
  ocr::want({{4, "d.png"}});
  EXPECT_EQ(ocr::WORK.queue.size(), 1u);
  ocr::WORK.queue.clear();

  ocr::ENABLED = false;
  ocr::want({{5, "e.png"}});
  EXPECT_TRUE(ocr::WORK.queue.empty());
}

TEST_F(Reader, SwitchingOffDeletesWhatWasReadAndOnQueuesTheHistoryAgain) {
  ASSERT_TRUE(ocr::read_capture(capture(1), answering(TWO_LINES), sink()));
  ocr::want({{5, "e.png"}});
  int cleared = 0, asked = 0;
  auto captures = [&] {
    ++asked;
    return std::vector<Capture>{{1, "a.png"}, {3, "c.png"}, {2, "b.png"}};
  };

  // The same value again does nothing at all.
  ocr::switch_to(true, captures, [&] { ++cleared; });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(count(log(), "reading text in captures was turned"), 0u);

  ocr::switch_to(false, captures, [&] { ++cleared; });
  EXPECT_FALSE(ocr::ENABLED);
  EXPECT_FALSE(exists("text.jsonl"));
  EXPECT_FALSE(exists("text"));
  EXPECT_TRUE(ocr::WORK.queue.empty());
  // An empty set, not an unloaded one: the records are known to be gone, so 1 can be queued again
  // when reading is switched on.
  EXPECT_EQ(ocr::DONE.ids, std::set<uint64_t>{});
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(count(log(), "reading text in captures was turned off, so what was read is deleted"), 1u);
  EXPECT_EQ(count(log(), "could not delete"), 0u);

  // While off, nothing is queued.
  ocr::want({{6, "f.png"}});
  EXPECT_TRUE(ocr::WORK.queue.empty());

  // On again: every capture of the history, the one read before included, newest first.
  ocr::switch_to(true, captures, [&] { ++cleared; });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(count(log(), "reading text in captures was turned on"), 1u);
  std::vector<uint64_t> order;
  while (!ocr::WORK.queue.empty()) order.push_back(ocr::take().first);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 2, 1}));
}

TEST_F(Reader, TheHistorysNewAndLoadedCapturesAreQueuedOnceEach) {
  history::History store;
  ocr::history_changed(store);  // what the reader knows starts empty
  const auto entry = [](uint64_t id, const char* path) {
    history::Entry e;
    e.id = id, e.path = path;
    return e;
  };
  // history_changed works out what is new from the store itself, so the event has to be applied
  // before it is called.
  const auto told = [&](history::Event::Kind event) {
    history::apply(store, history::Event{std::move(event)});
    ocr::history_changed(store);
  };
  const auto queued = [] {
    std::vector<uint64_t> ids;
    while (!ocr::WORK.queue.empty()) ids.push_back(ocr::take().first);
    return ids;
  };

  // A capture recorded while the history still loads, then the loaded ones.
  told(history::Event::Recorded{entry(40, "d.png")});
  told(history::Event::Loaded{{entry(10, "a.png"), entry(30, "c.png")}, {}});
  EXPECT_EQ(queued(), (std::vector<uint64_t>{40, 30, 10}));
  // Changes that bring no capture queue nothing, the read ones not again.
  told(history::Event::Thumbnail{30});
  told(history::Event::Texts{{{30, "read"}}});
  EXPECT_EQ(queued(), std::vector<uint64_t>{});

  // A capture recorded while reading is off waits for the switch to be read.
  ocr::ENABLED = false;
  told(history::Event::Recorded{entry(50, "e.png")});
  ocr::ENABLED = true;
  // 50 was noted as known while reading was off, so a later change to the history does not queue
  // it.
  told(history::Event::Thumbnail{50});
  EXPECT_EQ(queued(), std::vector<uint64_t>{});
  told(history::Event::Recorded{entry(60, "f.png")});
  EXPECT_EQ(queued(), std::vector<uint64_t>{60});
}

TEST_F(Reader, AReadThatEndsAfterSwitchingOffIsThrownAway) {
  ocr::want({{9, "i.png"}});
  int cleared = 0;
  // Calling switch_to inside the recogniser puts the switch in the middle of a read without a
  // second thread. It also means that read_capture may not hold a plain lock that switch_to takes
  // while recognising, or this test would hang.
  auto switching_off_meanwhile = [&](const QImage&) -> base::Result<Reading> {
    ocr::switch_to(
        false, [] { return std::vector<Capture>{}; }, [&] { ++cleared; });
    return TWO_LINES;
  };
  EXPECT_TRUE(ocr::read_capture(capture(1), switching_off_meanwhile, sink()));
  EXPECT_FALSE(exists("text.jsonl"));
  EXPECT_FALSE(exists("text"));
  EXPECT_TRUE(ocr::WORK.queue.empty());
  EXPECT_TRUE(ocr::DONE.ids->empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(cleared, 1);
}

TEST_F(Reader, RecordsLiveUnderTheDataFolder) {
  EXPECT_EQ(ocr::text_file(), home.path() / "text.jsonl");
  EXPECT_EQ(ocr::boxes_folder(), home.path() / "text");
  // The paths must be worked out again at each call. One kept from the first call would still
  // point into the fixture's folder.
  testing_support::TempHome other;
  EXPECT_EQ(ocr::text_file(), other.path() / "text.jsonl");
}

TEST_F(Reader, ADrawnCaptureGivesTheCompactLineAndBoxesOnTheInk) {
  const auto picture =
      testing_support::draw_text({700, 160}, {{"Quarlox", "keeps", "words"}, {"found", "42", "times"}}, 24);
  const auto file = home.path() / "drawn.png";
  ASSERT_TRUE(picture.image.save(QString::fromStdString(file.string())));
  ASSERT_TRUE(ocr::read_capture({77, file}, ocr::read, sink()));
  EXPECT_EQ(home.read("text.jsonl"), "{\"id\":77,\"text\":\"Quarlox keeps words\\nfound 42 times\",\"boxes\":true}\n");
  EXPECT_EQ(testing_support::ink_mismatches(ocr::words(77), picture), "") << home.read("text/77.json");

  QImage blank(400, 200, QImage::Format_RGBA8888);
  blank.fill(Qt::white);
  ASSERT_TRUE(blank.save(QString::fromStdString((home.path() / "blank.png").string())));
  ASSERT_TRUE(ocr::read_capture({78, home.path() / "blank.png"}, ocr::read, sink()));
  EXPECT_EQ(count(home.read("text.jsonl"), "{\"id\":78,\"text\":\"\",\"boxes\":true}\n"), 1u);
  EXPECT_FALSE(exists("text/78.json"));
}

TEST_F(Reader, TheEngineGoesAfterAnIdleSpellAndComesBackForTheNextCaptureWithTheSameReading) {
  const auto picture = testing_support::draw_text({600, 100}, {{"idle", "engine", "returns"}}, 28);
  const auto file = home.path() / "idle.png";
  ASSERT_TRUE(picture.image.save(QString::fromStdString(file.string())));
  ASSERT_TRUE(ocr::read_capture({1, file}, ocr::read, sink()));
  ASSERT_TRUE(ocr::testing::loaded());

  // A capture that is queued already is taken without an idle spell.
  int spells = 0;
  ocr::want({{2, file}});
  // The idle time is a minute, so a take that waited before looking at the queue would stall the
  // test as well as raise `spells`.
  EXPECT_EQ(ocr::take(std::chrono::milliseconds(60000), [&] { ++spells; }), (Capture{2, file}));
  EXPECT_EQ(spells, 0);
  EXPECT_TRUE(ocr::testing::loaded());

  // With nothing queued the worker lets the engine go after the idle time,
  // once, and waits on for the next capture.
  std::optional<Capture> taken;
  // take blocks until a capture is queued, so it runs on a thread of its own. `taken` is looked at
  // after join, when that thread has ended.
  std::thread worker([&] {
    taken = ocr::take(std::chrono::milliseconds(50), [&] {
      ++spells;
      ocr::release_engine();
    });
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline lets a worker that never releases the engine fail the check below instead of
  // keeping the test in this loop.
  while (ocr::testing::loaded() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ocr::testing::loaded());
  // Four idle times of 50 ms pass here, so a spell that repeated while the queue stays empty would
  // raise the count above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(spells, 1);
  ocr::want({{3, file}});
  worker.join();
  EXPECT_EQ(taken, (Capture{3, file}));

  ASSERT_TRUE(ocr::read_capture(*taken, ocr::read, sink()));
  EXPECT_TRUE(ocr::testing::loaded());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Texts{{3, "idle engine returns"}}));
  EXPECT_EQ(sent[0], (Texts{{1, "idle engine returns"}}));
  EXPECT_EQ(ocr::words(3), ocr::words(1));
}

TEST_F(Reader, AWordOnlyThePictureHoldsFindsItsCaptureInTheHistory) {
  const auto picture = testing_support::draw_text({600, 100}, {{"zebra", "Giraffe", "lantern"}}, 28);
  const auto file = home.path() / "animals.png";
  ASSERT_TRUE(picture.image.save(QString::fromStdString(file.string())));
  history::History store;
  history::OffsetMemo memo;
  for (auto [id, app] : {std::pair<uint64_t, const char*>{1, "Editor"}, {2, "Terminal"}}) {
    history::Entry e;
    e.id = id;
    e.path = id == 1 ? file : home.path() / "other.png";
    e.app = app;
    e.fill_lookup(memo);
    store.entries.push_back(e);
  }
  history_filter::Filter search;
  // The filter word is folded, and it has to find the "Giraffe" drawn with a capital. The empty
  // result before the reading shows that the match further down comes from the picture's text.
  search.words = {history_filter::fold("giraffe")};
  EXPECT_TRUE(search.matching(store.entries, {}).empty());

  ASSERT_TRUE(ocr::read_capture({1, file}, ocr::read, [&](Texts texts) {
    history::apply(store, history::Event{history::Event::Texts{std::move(texts)}});
  }));
  // matching gives positions in the list, not ids: 0 is the entry with id 1.
  EXPECT_EQ(search.matching(store.entries, {}), std::vector<uint32_t>{0});

  history::apply(store, history::Event{history::Event::TextsCleared{}});
  EXPECT_TRUE(search.matching(store.entries, {}).empty());
}

TEST_F(Reader, TheSettingsSwitchReadsTheHistorysCaptures) {
  // Settings and history are shared by the process, so copies are taken here and put back at the
  // end for the tests that follow.
  const settings::Settings saved = settings::global().get();
  const history::History saved_history = history::global().get();
  history::Entry a, b;
  a.id = 10, a.path = "a.png";
  b.id = 20, b.path = "b.png";
  history::global().quiet().entries = {a, b};

  // Switching off comes first because the fixture starts with reading on, and a switch to the
  // value already set does nothing.
  settings::global().quiet().read_text = false;
  ocr::switched();
  EXPECT_FALSE(ocr::ENABLED);
  settings::global().quiet().read_text = true;
  ocr::switched();
  EXPECT_TRUE(ocr::ENABLED);
  EXPECT_EQ(ocr::take(), (Capture{20, "b.png"}));
  EXPECT_EQ(ocr::take(), (Capture{10, "a.png"}));

  history::global().quiet() = saved_history;
  settings::global().quiet() = saved;
}
