/*
 * Checks the text recogniser from its plain helpers up to the real engine. Hand-made observations
 * go through convert, which splits lines into words and turns boxes into pixels; further tests
 * cover the table that links language packs, tags and names. The later tests draw text, read it
 * with the installed engine and compare words, boxes and errors. The engine and TESSDATA_PREFIX
 * are shared by the whole process, so a test that changes either has to leave the next read able
 * to start.
 */
#include "library/ocr_imp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tesseract/baseapi.h>

#include "library/text_picture.h"
#include "support/temp_home.h"

using ocr::imp::Box;
using ocr::imp::Observation;
using ocr::imp::Range;

namespace {

// An observation that answers every range with `box`, except the ranges
// listed as without a box, and notes the ranges it was asked for.
Observation fake_line(std::string text, std::vector<Range>* asked, Box box = {0.1, 0.2, 0.3, 0.4},
                      std::vector<size_t> no_box_at = {}) {
  // The lambda copies the box and the list of refusals but keeps the bare `asked` pointer, so that
  // vector must outlive the observation. A range is noted before the refusal check, so a word that
  // gets no box still shows up as asked for.
  return Observation{std::move(text), [=](Range r) -> std::optional<Box> {
                       if (asked) asked->push_back(r);
                       for (size_t at : no_box_at)
                         if (at == r.location) return std::nullopt;
                       return box;
                     }};
}

std::vector<std::pair<size_t, size_t>> pairs(const std::vector<Range>& ranges) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const Range& r : ranges) out.emplace_back(r.location, r.length);
  return out;
}

std::vector<std::string> texts(const std::vector<ocr::Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

}  // namespace

// Ranges count UTF-16 units while the line is UTF-8, so convert has to count units as it walks. In
// the fifth case the first word fills 0 to 3 and the space is 4; the emoji takes 5 and 6 and its x
// 7, which gives {5, 3}, and after the space at 8 the y is {9, 1}. Counting bytes would start the
// second word at 6.
TEST(TextRecognition, WordRangesCountUtf16UnitsFromThePreviousWord) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  const Case cases[] = {
      {"a  b", {"a", "b"}, {{0, 1}, {3, 1}}},
      // A repeated word gets the range of its own occurrence.
      {"go to go", {"go", "to", "go"}, {{0, 2}, {3, 2}, {6, 2}}},
      {"no no", {"no", "no"}, {{0, 2}, {3, 2}}},
      // An emoji beyond U+FFFF counts as two units; é as one.
      {"\xF0\x9F\x98\x80 word", {"\xF0\x9F\x98\x80", "word"}, {{0, 2}, {3, 4}}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80x y", {"caf\xC3\xA9", "\xF0\x9F\x98\x80x", "y"}, {{0, 4}, {5, 3}, {9, 1}}},
      // Every White_Space character separates: tab, no-break space, ideographic space.
      {" lead\ttab\xC2\xA0nbsp\xE3\x80\x80wide ", {"lead", "tab", "nbsp", "wide"}, {{1, 4}, {6, 3}, {10, 4}, {15, 4}}},
      {"   ", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Range> asked;
    const ocr::Reading r = ocr::imp::convert({fake_line(c.line, &asked)}, 100, 100);
    EXPECT_EQ(texts(r.words), c.words) << c.line;
    EXPECT_EQ(pairs(asked), c.ranges) << c.line;
    EXPECT_EQ(r.text, c.line);
  }
}

// Boxes are fractions of the picture with y measured up from the bottom to the box's lower edge,
// so the pixel top is (1 - y - height) times the picture's height. In the last case that is (1 -
// 0.2 - 0.4) * 1080 = 432, and x is 0.1 * 1920 = 192.
TEST(TextRecognition, BoxesTurnFromNormalisedBottomLeftIntoPixelsTopLeft) {
  struct Case {
    Box box;
    int width, height;
    ocr::Word word;
  };
  const Case cases[] = {
      {{0, 0.75, 0.125, 0.25}, 1000, 400, {0, 0, 125, 100, "w"}},
      {{0.5, 0, 0.5, 0.1}, 200, 100, {100, 90, 100, 10, "w"}},
      {{0.1, 0.2, 0.3, 0.4}, 1920, 1080, {192, 432, 576, 432, "w"}},
  };
  for (const Case& c : cases) {
    const ocr::Reading r = ocr::imp::convert({fake_line("w", nullptr, c.box)}, c.width, c.height);
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_FLOAT_EQ(r.words[0].x, c.word.x);
    EXPECT_FLOAT_EQ(r.words[0].y, c.word.y);
    EXPECT_FLOAT_EQ(r.words[0].width, c.word.width);
    EXPECT_FLOAT_EQ(r.words[0].height, c.word.height);
  }
}

// Location 11 is where "skip" starts ("first " is 6 units, "keep " is 5). That word drops out of
// the word list but stays in the line's text, and the missing observation leaves no blank line
// between its neighbours.
TEST(TextRecognition, LinesJoinAndWordsWithoutABoxStayInTheText) {
  std::vector<std::optional<Observation>> observations;
  observations.push_back(fake_line("first keep skip", nullptr, {}, {11}));
  observations.push_back(std::nullopt);  // an observation without a candidate
  observations.push_back(fake_line("second", nullptr));
  const ocr::Reading r = ocr::imp::convert(observations, 10, 10);
  EXPECT_EQ(r.text, "first keep skip\nsecond");
  EXPECT_EQ(texts(r.words), (std::vector<std::string>{"first", "keep", "second"}));

  const ocr::Reading none = ocr::imp::convert({}, 10, 10);
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.words.empty());
}

// The part before the hyphen must equal a known language, with case counted. So "en-US" passes
// through its "en", while "eng" fails although it begins the same way, and "-en" fails because its
// language part is empty.
TEST(TextRecognition, KnownLanguagesMatchTheTagsLanguagePartExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"en", true},  {"en-US", true}, {"zh-Hans", true}, {"zh-Hant", true}, {"tr", true},
      {"EN", false}, {"eng", false},  {"nl", false},     {"", false},       {"-en", false},
  };
  for (auto [tag, known] : cases) EXPECT_EQ(ocr::imp::is_known(tag), known) << tag;
}

TEST(TextRecognition, PacksBecomeTagsAndLanguagesInTheTablesOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> tags;
    std::vector<std::string> languages;
  };
  const Case cases[] = {
      {{"eng.traineddata", "osd.traineddata"}, {"en"}, {"English"}},
      // Both Chinese scripts are asked for, and Chinese is listed once; a
      // vertical pack, a language outside the table and other files are not.
      {{"tur.traineddata", "chi_sim.traineddata", "chi_tra.traineddata", "chi_sim_vert.traineddata", "nld.traineddata",
        "eng.txt", "jpn_vert.traineddata", "deu.traineddata"},
       {"zh-Hans", "zh-Hant", "de", "tr"},
       {"Chinese", "German", "Turkish"}},
      {{"osd.traineddata"}, {}, {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    testing_support::TempHome folder;
    for (const std::string& f : c.files) folder.write(f, "x");
    EXPECT_EQ(ocr::imp::tags_in(folder.path()), c.tags);
    std::vector<std::string> names;
    for (const char* n : ocr::imp::languages_of(ocr::imp::tags_in(folder.path()))) names.emplace_back(n);
    EXPECT_EQ(names, c.languages);
  }
  EXPECT_EQ(ocr::imp::tag_of_pack("eng"), "en");
  EXPECT_EQ(ocr::imp::pack_of_tag("zh-Hant"), "chi_tra");
  EXPECT_FALSE(ocr::imp::tag_of_pack("osd"));
  EXPECT_FALSE(ocr::imp::tag_of_pack("chi_sim_vert"));
}

TEST(TextRecognition, WithOnlyEnglishInstalledTheLanguagesAreEnglish) {
  // The expected list holds only where English is the one language installed, so a machine with
  // further packs skips the test; having no packs at all is a failure.
  const auto packs = ocr::imp::packs_in(ocr::imp::data_folder());
  for (const std::string& p : packs)
    if (p != "eng" && p != "osd") GTEST_SKIP() << "more language data installed: " << p;
  ASSERT_FALSE(packs.empty()) << "no language data in " << ocr::imp::data_folder();
  // Compared as texts: equal literals need not share an address (they do not under the sanitizers).
  const std::vector<const char*> names = ocr::installed_languages();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"English"}));
}

TEST(TextRecognition, ReadsDrawnWordsWithBoxesOnTheirInk) {
  const auto picture = testing_support::draw_text(
      {900, 260}, {{"Quarlox", "reads", "every", "word"}, {"second", "line", "2048"}, {"Pictures", "keep", "text"}},
      28);
  auto reading = ocr::read(picture.image);
  ASSERT_TRUE(reading) << reading.error().full();
  EXPECT_EQ(reading->text, picture.text);
  EXPECT_EQ(testing_support::ink_mismatches(reading->words, picture), "");
}

// release_engine answers whether there was an engine to let go, which is why the second call in a
// row gives false. The next read has to set the engine up by itself and must give the same text
// and boxes.
TEST(TextRecognition, TheEngineLetGoIsSetUpAgainByTheNextRead) {
  const auto picture = testing_support::draw_text({700, 120}, {{"engine", "let", "go"}, {"and", "back", "7"}}, 28);
  auto first = ocr::read(picture.image);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(ocr::testing::loaded());
  EXPECT_TRUE(ocr::release_engine());
  EXPECT_FALSE(ocr::testing::loaded());
  EXPECT_FALSE(ocr::release_engine());
  auto second = ocr::read(picture.image);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_TRUE(ocr::testing::loaded());
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(second->words, first->words);
}

namespace {

// The kB resident in the mappings of the file holding `code` that are read-only
// and unwritten (no anonymous pages), as /proc/self/smaps counts them.
size_t clean_resident_kb(const void* code) {
  struct Entry {
    uintptr_t start, end;
    std::string head;  // perms offset device inode path
    size_t rss = 0, anonymous = 0;
  };
  std::vector<Entry> entries;
  std::ifstream smaps("/proc/self/smaps");
  // A mapping in smaps is a header line, start-end perms offset device inode path, followed by
  // field lines such as "Rss: 12 kB". Fields belong to the header last seen, so they go into the
  // last entry. A header is told by a hex digit at the start and a hyphen before the first space.
  for (std::string line; std::getline(smaps, line);) {
    size_t kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %zu kB", &kb) == 1) entries.back().rss = kb;
    else if (std::sscanf(line.c_str(), "Anonymous: %zu kB", &kb) == 1) entries.back().anonymous = kb;
    else if (line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0])))
      entries.push_back({std::stoul(line, nullptr, 16), std::stoul(line.substr(line.find('-') + 1), nullptr, 16),
                         line.substr(line.find(' ') + 1)});
  }
  const auto path = [](const Entry& e) {
    return e.head.substr(e.head.find('/') == std::string::npos ? e.head.size() : e.head.find('/'));
  };
  // A file is mapped in several pieces, so the piece holding the address gives the path first, and
  // a second pass adds up the pieces with that path. head[1] is the write flag of perms such as
  // "r-xp". An empty path would match the mappings that have no file, hence the check.
  std::string file;
  for (const Entry& e : entries)
    if (e.start <= reinterpret_cast<uintptr_t>(code) && reinterpret_cast<uintptr_t>(code) < e.end) file = path(e);
  size_t kb = 0;
  for (const Entry& e : entries)
    if (!file.empty() && path(e) == file && e.head[1] != 'w' && e.anonymous == 0) kb += e.rss;
  return kb;
}

}  // namespace

TEST(TextRecognition, TheEngineLetGoTakesTheRecognisersCodeOutOfMemory) {
  const auto picture = testing_support::draw_text({700, 120}, {{"code", "paged", "out"}}, 28);
  ASSERT_TRUE(ocr::read(picture.image));
  const void* code = reinterpret_cast<const void*>(&tesseract::TessBaseAPI::Version);
  // This bound gives the later one its meaning: unless more than 256 kB is resident while the
  // engine is in use, finding 128 kB or less afterwards would prove nothing.
  ASSERT_GT(clean_resident_kb(code), 256u) << "the reading ran the recogniser's code";
  ASSERT_TRUE(ocr::release_engine());
  // A walk of the loaded libraries' headers (the unwinder's) may fault the
  // first 64 kB back in.
  EXPECT_LE(clean_resident_kb(code), 128u);
  // And it maps back in for the next reading.
  auto again = ocr::read(picture.image);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->text, "code paged out");
}

// A picture with pixels but no text is a success with an empty reading, even when a side is one
// pixel long. A picture without pixels is an error, as the failure test shows.
TEST(TextRecognition, ABlankPictureHasNoText) {
  const std::pair<QSize, QColor> cases[] = {
      {{640, 360}, Qt::white}, {{640, 360}, Qt::black}, {{640, 360}, QColor(40, 90, 160)},
      {{1, 1}, Qt::white},     {{1, 3000}, Qt::black},  {{3000, 1}, Qt::white},
  };
  for (const auto& [size, colour] : cases) {
    QImage blank(size, QImage::Format_RGBA8888);
    blank.fill(colour);
    auto reading = ocr::read(blank);
    ASSERT_TRUE(reading) << reading.error().full();
    EXPECT_EQ(reading->text, "") << size.width() << "x" << size.height();
    EXPECT_TRUE(reading->words.empty());
  }
}

TEST(TextRecognition, FailuresCarryTheirContext) {
  auto empty = ocr::read(QImage());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "packing the picture for the text reader: the picture has no pixels");

  // With no language data the reader cannot start; once the data is back it reads again.
  const char* old = std::getenv("TESSDATA_PREFIX");
  // Copied at once, because the pointer from getenv need not stay valid once setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  {
    testing_support::TempHome no_data;
    setenv("TESSDATA_PREFIX", no_data.path().c_str(), 1);
    QImage picture(64, 64, QImage::Format_RGBA8888);
    picture.fill(Qt::white);
    // An engine left loaded by an earlier test must not hide the missing data: the read has to go
    // by the folder that TESSDATA_PREFIX names now.
    auto missing = ocr::read(picture);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outer(), ocr::SETUP_FAILED);
    EXPECT_EQ(missing.error().full(),
              "the text reader could not start: no language data in " + no_data.path().string());
    EXPECT_TRUE(ocr::installed_languages().empty());

    // The name makes this file count as a pack, so the read gets past the missing-data check and
    // fails on the contents, still under the same outer message.
    no_data.write("eng.traineddata", "not language data");
    auto broken = ocr::read(picture);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().outer(), ocr::SETUP_FAILED);
  }
  // A variable that was not set is removed again, since an empty value is not the same as none to
  // code that asks getenv.
  if (old) setenv("TESSDATA_PREFIX", saved.c_str(), 1);
  else unsetenv("TESSDATA_PREFIX");
  const auto picture = testing_support::draw_text({300, 80}, {{"again"}}, 28);
  auto again = ocr::read(picture.image);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->text, "again");
}
