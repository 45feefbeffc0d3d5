// Text recognition with tesseract (LSTM engine): one engine, set up once on
// the reading thread, silenced, reading the installed language data.
#include "library/ocr_imp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fmt/format.h>
#include <fstream>
#include <leptonica/allheaders.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <system_error>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "base/text.h"
#include "base/thread.h"

namespace ocr {
namespace imp {

namespace {

struct Pack {
  std::string_view pack;
  std::string_view tag;
};

// Tesseract's pack names and the language tags they stand for. Packs that
// are no language of their own ("osd", the vertical-text packs, scripts and
// historic forms) are left out.
constexpr Pack PACKS[] = {
    {"afr", "af"},           {"amh", "am"},           {"ara", "ar"},  {"asm", "as"},           {"aze", "az"},
    {"aze_cyrl", "az-Cyrl"}, {"bel", "be"},           {"ben", "bn"},  {"bod", "bo"},           {"bos", "bs"},
    {"bre", "br"},           {"bul", "bg"},           {"cat", "ca"},  {"ceb", "ceb"},          {"ces", "cs"},
    {"chi_sim", "zh-Hans"},  {"chi_tra", "zh-Hant"},  {"chr", "chr"}, {"cos", "co"},           {"cym", "cy"},
    {"dan", "da"},           {"deu", "de"},           {"div", "dv"},  {"dzo", "dz"},           {"ell", "el"},
    {"eng", "en"},           {"epo", "eo"},           {"est", "et"},  {"eus", "eu"},           {"fao", "fo"},
    {"fas", "fa"},           {"fil", "fil"},          {"fin", "fi"},  {"fra", "fr"},           {"fry", "fy"},
    {"gla", "gd"},           {"gle", "ga"},           {"glg", "gl"},  {"guj", "gu"},           {"hat", "ht"},
    {"heb", "he"},           {"hin", "hi"},           {"hrv", "hr"},  {"hun", "hu"},           {"hye", "hy"},
    {"iku", "iu"},           {"ind", "id"},           {"isl", "is"},  {"ita", "it"},           {"jav", "jv"},
    {"jpn", "ja"},           {"kan", "kn"},           {"kat", "ka"},  {"kaz", "kk"},           {"khm", "km"},
    {"kir", "ky"},           {"kmr", "ku"},           {"kor", "ko"},  {"lao", "lo"},           {"lat", "la"},
    {"lav", "lv"},           {"lit", "lt"},           {"ltz", "lb"},  {"mal", "ml"},           {"mar", "mr"},
    {"mkd", "mk"},           {"mlt", "mt"},           {"mon", "mn"},  {"mri", "mi"},           {"msa", "ms"},
    {"mya", "my"},           {"nep", "ne"},           {"nld", "nl"},  {"nor", "no"},           {"oci", "oc"},
    {"ori", "or"},           {"pan", "pa"},           {"pol", "pl"},  {"por", "pt"},           {"pus", "ps"},
    {"que", "qu"},           {"ron", "ro"},           {"rus", "ru"},  {"san", "sa"},           {"sin", "si"},
    {"slk", "sk"},           {"slv", "sl"},           {"snd", "sd"},  {"spa", "es"},           {"sqi", "sq"},
    {"srp", "sr"},           {"srp_latn", "sr-Latn"}, {"sun", "su"},  {"swa", "sw"},           {"swe", "sv"},
    {"syr", "syr"},          {"tam", "ta"},           {"tat", "tt"},  {"tel", "te"},           {"tgk", "tg"},
    {"tha", "th"},           {"tir", "ti"},           {"ton", "to"},  {"tur", "tr"},           {"uig", "ug"},
    {"ukr", "uk"},           {"urd", "ur"},           {"uzb", "uz"},  {"uzb_cyrl", "uz-Cyrl"}, {"vie", "vi"},
    {"yid", "yi"},           {"yor", "yo"},
};

// Where distributions put tesseract's data when TESSDATA_PREFIX is not set.
constexpr const char* SYSTEM_DATA_FOLDERS[] = {
    "/usr/share/tesseract-ocr/5/tessdata",
    "/usr/share/tesseract-ocr/4.00/tessdata",
    "/usr/share/tessdata",
    "/usr/local/share/tessdata",
};

// The one engine of the process; tesseract takes a while to set up, and it
// holds tens of megabytes while it is, so it is let go when idle.
struct Engine {
  std::mutex mutex;
  std::unique_ptr<tesseract::TessBaseAPI> api;
  std::filesystem::path folder;  // the data folder and the "+"-joined packs
  std::string packs;             // it was set up with
};

// Never destroyed: the reading thread may still use it while the process exits.
Engine& engine() {
  static Engine& e = *new Engine;
  return e;
}

// Keeps the recogniser on the calling thread. Its OpenMP runtime gives a
// parallel region a team only while fewer regions run than the calling
// thread's "max active levels": at 0 it starts no thread, whatever count the
// recogniser asks for. Looked up by name: the runtime comes with the
// recogniser, and a recogniser built without it starts no threads anyway.
void keep_on_this_thread() {
  using SetLevels = void (*)(int);
  static const auto set = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set) set(0);
}

// A function of each library only the recogniser runs: its own, leptonica
// (its pictures) and libarchive (it reads its language data through it).
std::vector<const void*> recogniser_functions() {
  return {reinterpret_cast<const void*>(&tesseract::TessBaseAPI::Version), reinterpret_cast<const void*>(&pixCreate),
          dlsym(RTLD_DEFAULT, "archive_read_new")};
}

struct Mapping {
  uintptr_t start = 0, end = 0;
  bool writable = false;
  std::string file;
  size_t anonymous = 0;  // kB written (copied) in a private mapping
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 && path_at > 0) {
      out.push_back(Mapping{start, end, perms[1] == 'w', line.substr(static_cast<size_t>(path_at))});
    } else if (line.starts_with("Anonymous:") && !out.empty()) {
      out.back().anonymous = std::strtoul(line.c_str() + 10, nullptr, 10);
    }
  }
  return out;
}

// Takes the resident pages of the recogniser's libraries out of the process.
// Only the file's own pages go (read-only mappings nothing was written to),
// so they are the same when mapped in again; they stay in the page cache,
// and the next reading faults them back in a few milliseconds.
void drop_library_pages() {
  const std::vector<Mapping> all = mappings();
  std::vector<std::string> files;
  for (const void* f : recogniser_functions()) {
    const auto at = reinterpret_cast<uintptr_t>(f);
    for (const Mapping& m : all)
      if (f && m.start <= at && at < m.end && m.file.starts_with('/')) files.push_back(m.file);
  }
  for (const Mapping& m : all)
    if (!m.writable && m.anonymous == 0 && std::find(files.begin(), files.end(), m.file) != files.end())
      madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
}

base::Status set_up(Engine& e, const std::filesystem::path& folder, const std::string& packs) {
  if (e.api && e.folder == folder && e.packs == packs) return base::ok();
  e.api.reset();
  if (packs.empty())
    return base::Error(fmt::format("no language data in {}", folder.string())).context(std::string(SETUP_FAILED));
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Its messages go to debug_file: silence them before and during set-up.
  api->SetVariable("debug_file", "/dev/null");
  const std::vector<std::string> names{"debug_file"};
  const std::vector<std::string> values{"/dev/null"};
  if (api->Init(folder.c_str(), packs.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
    return base::Error(fmt::format("could not load the language data {} from {}", packs, folder.string()))
        .context(std::string(SETUP_FAILED));
  api->SetPageSegMode(tesseract::PSM_AUTO);
  e.api = std::move(api);
  e.folder = folder;
  e.packs = packs;
  return base::ok();
}

// One recognised word in pixels and where it sits in its line's text.
struct PixelWord {
  std::string text;
  int left = 0, top = 0, right = 0, bottom = 0;
  size_t from = 0, to = 0;  // UTF-16 units in the line
};

// A line of words as one observation: its text is the words joined by one
// space, and a range's box is the union of the words it touches.
Observation observation_of(std::vector<PixelWord> words, int width, int height) {
  std::string text;
  size_t at = 0;
  for (PixelWord& w : words) {
    if (!text.empty()) {
      text += ' ';
      ++at;
    }
    w.from = at;
    at += utf16_length(w.text);
    w.to = at;
    text += w.text;
  }
  auto box = [words = std::move(words), width, height](Range r) -> std::optional<Box> {
    bool any = false;
    int left = 0, top = 0, right = 0, bottom = 0;
    for (const PixelWord& w : words) {
      if (r.length == 0 || w.to <= r.location || r.location + r.length <= w.from) continue;
      if (!any) {
        left = w.left, top = w.top, right = w.right, bottom = w.bottom;
        any = true;
      } else {
        left = std::min(left, w.left), top = std::min(top, w.top);
        right = std::max(right, w.right), bottom = std::max(bottom, w.bottom);
      }
    }
    if (!any) return std::nullopt;
    const double W = width, H = height;
    return Box{left / W, (H - bottom) / H, (right - left) / W, (bottom - top) / H};
  };
  return Observation{std::move(text), std::move(box)};
}

}  // namespace

bool is_known(std::string_view tag) {
  const std::string_view language = tag.substr(0, tag.find('-'));
  return std::any_of(KNOWN_LANGUAGES.begin(), KNOWN_LANGUAGES.end(),
                     [&](const Language& l) { return language == l.code; });
}

std::optional<std::string_view> tag_of_pack(std::string_view pack) {
  for (const Pack& p : PACKS)
    if (p.pack == pack) return p.tag;
  return std::nullopt;
}

std::optional<std::string_view> pack_of_tag(std::string_view tag) {
  for (const Pack& p : PACKS)
    if (p.tag == tag) return p.pack;
  return std::nullopt;
}

std::filesystem::path data_folder() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  std::error_code ec;
  for (const char* folder : SYSTEM_DATA_FOLDERS)
    if (std::filesystem::is_directory(folder, ec)) return folder;
  return SYSTEM_DATA_FOLDERS[0];
}

std::vector<std::string> packs_in(const std::filesystem::path& folder) {
  std::vector<std::string> packs;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    if (file.extension() != ".traineddata") continue;
    if (!it->is_regular_file(ec)) continue;
    packs.push_back(file.stem().string());
  }
  std::sort(packs.begin(), packs.end());
  return packs;
}

std::vector<std::string> tags_in(const std::filesystem::path& folder) {
  std::vector<std::string> tags;
  for (const std::string& pack : packs_in(folder))
    if (auto tag = tag_of_pack(pack); tag && is_known(*tag)) tags.emplace_back(*tag);
  return tags;
}

std::vector<std::string> tags() { return tags_in(data_folder()); }

std::vector<const char*> languages_of(const std::vector<std::string>& tags) {
  std::vector<const char*> names;
  for (const Language& l : KNOWN_LANGUAGES) {
    const bool has = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return std::string_view(tag).substr(0, tag.find('-')) == l.code;
    });
    if (has) names.push_back(l.name);
  }
  return names;
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t pos = 0; pos < text.size();) units += base::decode_at(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

Reading convert(const std::vector<std::optional<Observation>>& observations, int width, int height) {
  Reading out;
  std::vector<std::string_view> lines;
  for (const std::optional<Observation>& observation : observations) {
    if (!observation) continue;
    const std::string& line = observation->text;
    size_t after = 0;  // the end of the previous word
    for (std::string_view word : base::split_white_space(line)) {
      const size_t at = line.find(word, after);
      after = at + word.size();
      const Range range{utf16_length(std::string_view(line).substr(0, at)), utf16_length(word)};
      const std::optional<Box> box = observation->box_for_range ? observation->box_for_range(range) : std::nullopt;
      if (!box) continue;  // the word stays in the text, without a box
      const double W = width, H = height;
      out.words.push_back(Word{static_cast<float>(box->x * W), static_cast<float>((1.0 - box->y - box->height) * H),
                               static_cast<float>(box->width * W), static_cast<float>(box->height * H),
                               std::string(word)});
    }
    lines.push_back(line);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

}  // namespace imp

bool testing::loaded() {
  imp::Engine& e = imp::engine();
  std::lock_guard lock(e.mutex);
  return e.api != nullptr;
}

bool release_engine() {
  using namespace imp;
  Engine& e = engine();
  {
    std::lock_guard lock(e.mutex);
    if (!e.api) return false;
    e.api.reset();
    e.folder.clear();
    e.packs.clear();
    // The dictionaries the engine loaded stay cached in the library until cleared.
    tesseract::TessBaseAPI::ClearPersistentCache();
    drop_library_pages();
  }
  base::give_back_free_pages();
  return true;
}

std::vector<const char*> installed_languages() { return imp::languages_of(imp::tags()); }

base::Result<Reading> read(const QImage& picture) {
  using namespace imp;  // the reader is made of this module's own parts
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0)
    return base::Error("the picture has no pixels").context("packing the picture for the text reader");
  // Grey pictures (big ones are made grey to save memory) go in as they are.
  const bool grey = picture.format() == QImage::Format_Grayscale8;
  const QImage packed =
      grey || picture.format() == QImage::Format_RGBA8888 ? picture : picture.convertToFormat(QImage::Format_RGBA8888);
  if (packed.isNull()) return base::Error("out of memory").context("packing the picture for the text reader");
  const int width = packed.width(), height = packed.height();

  const std::filesystem::path folder = data_folder();
  std::string packs;
  for (const std::string& tag : tags_in(folder)) {
    if (auto pack = pack_of_tag(tag)) {
      if (!packs.empty()) packs += '+';
      packs += *pack;
    }
  }

  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  keep_on_this_thread();
  if (auto ready = set_up(e, folder, packs); !ready) return ready.error();
  tesseract::TessBaseAPI& api = *e.api;
  api.SetImage(packed.constBits(), width, height, grey ? 1 : 4, static_cast<int>(packed.bytesPerLine()));
  api.SetSourceResolution(96);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return base::Error("the text reader could not read the picture: recognition failed");
  }

  std::vector<std::vector<PixelWord>> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
        if (lines.empty() || !lines.back().empty()) lines.emplace_back();
      }
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text) continue;
      PixelWord w;
      w.text = std::string(base::trim(base::lossy_utf8(text.get())));
      if (w.text.empty() || !it->BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom)) continue;
      lines.back().push_back(std::move(w));
    } while (it->Next(tesseract::RIL_WORD));
  }
  it.reset();
  api.Clear();

  std::vector<std::optional<Observation>> observations;
  for (std::vector<PixelWord>& line : lines)
    if (!line.empty()) observations.emplace_back(observation_of(std::move(line), width, height));
  return convert(observations, width, height);
}

}  // namespace ocr
