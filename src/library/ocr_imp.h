// The platform side of text reading: on Linux, tesseract reads the picture
// and lists its installed language data.
#pragma once
#include <QImage>
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/ocr_reading.h"

namespace ocr {

// The display names of the known languages whose data is installed, read
// from the data folder now, in the order the settings page lists them.
std::vector<const char*> installed_languages();

// Reads an 8-bit RGBA picture: one line of text per recognised line, one
// word box per word. Runs on the calling thread.
base::Result<Reading> read(const QImage& picture);

// The outer phrase of a failure to set the reader up (no or broken language
// data), which repeats for every picture until the data is installed.
inline constexpr std::string_view SETUP_FAILED = "the text reader could not start";

// Lets the engine go with the memory it holds, and hands that memory back to
// the system; the next read sets it up again. True when one was set up.
bool release_engine();

}  // namespace ocr

namespace ocr::imp {

struct Language {
  const char* code;
  const char* name;
};

// The languages the app knows, in the order the settings page lists them.
inline constexpr std::array<Language, 12> KNOWN_LANGUAGES{{
    {"en", "English"},
    {"zh", "Chinese"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"pt", "Portuguese"},
    {"de", "German"},
    {"it", "Italian"},
    {"ru", "Russian"},
    {"ar", "Arabic"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"tr", "Turkish"},
}};

// True when the part of `tag` before its first "-" is a known code (case included).
bool is_known(std::string_view tag);

// The language tag of a tesseract language pack ("eng" gives "en",
// "chi_sim" gives "zh-Hans"); nothing for packs that are no language of
// their own ("osd", the vertical-text packs) or that the table lacks.
std::optional<std::string_view> tag_of_pack(std::string_view pack);
std::optional<std::string_view> pack_of_tag(std::string_view tag);

// The folder of the installed language data: TESSDATA_PREFIX when set,
// else the system's tesseract data folder.
std::filesystem::path data_folder();

// The pack names with a "{pack}.traineddata" file in `folder`, sorted.
std::vector<std::string> packs_in(const std::filesystem::path& folder);

// The tags of the packs in `folder` that belong to a known language, in pack order.
std::vector<std::string> tags_in(const std::filesystem::path& folder);
std::vector<std::string> tags();

// The display names of the known languages with at least one tag, in table order.
std::vector<const char*> languages_of(const std::vector<std::string>& tags);
// The recogniser's answer in the shape the conversion reads: lines of text,
// each able to give the box of a range of its text.
struct Range {
  size_t location = 0;  // UTF-16 code units
  size_t length = 0;
};
// A box in the recogniser's normalised space: 0 to 1 across the picture,
// origin at the bottom-left corner.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
struct Observation {
  std::string text;
  std::function<std::optional<Box>(Range)> box_for_range;
};

// UTF-16 code units of valid UTF-8 text.
size_t utf16_length(std::string_view text);

// Turns the observations (nothing for one without a candidate) into the text
// and the word boxes in pixels of a `width` x `height` picture.
Reading convert(const std::vector<std::optional<Observation>>& observations, int width, int height);

}  // namespace ocr::imp

// The seam the text reader's tests use.
namespace ocr::testing {
// Whether the engine is set up now.
bool loaded();
}  // namespace ocr::testing
