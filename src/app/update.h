// Self-update from the signed release feed: the periodic and asked checks,
// the Updates state and its event task, and the install (download, hash,
// unpack with per-entry checks, bundle id, signed manifest, swap with
// roll-back, start of the new copy).
//
// On Linux the app is the relocatable folder Quarlox.app/ holding
// Contents/bin/quarlox and its helpers, Contents/Info.json with the bundle id,
// and Contents/Manifest.json (every other file with path, size, mode and
// SHA-256) with Contents/Manifest.sig, an Ed25519 signature by the release key
// over MANIFEST_PREFIX followed by the manifest.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "base/global.h"
#include "library/http.h"

namespace update {

using std::filesystem::path;

// The app's own version, the same text as in the user agent.
inline constexpr std::string_view VERSION = QUARLOX_VERSION;
inline constexpr std::string_view BUNDLE_ID = "app.quarlox.Quarlox";
inline constexpr std::string_view FEED_RECORD = "linux/latest.json";
inline constexpr std::string_view MANIFEST_PREFIX = "quarlox-bundle-manifest-v1\n";

inline constexpr size_t RECORD_LIMIT = 65'536;
inline constexpr size_t SIGNATURE_LIMIT = 65;
inline constexpr size_t DOWNLOAD_LIMIT = 134'217'728;  // 128 MiB

// What an unpacked download may hold at most (a zip can expand a lot).
inline constexpr uint64_t ENTRY_SIZE_LIMIT = 512ull << 20;
inline constexpr uint64_t TOTAL_SIZE_LIMIT = 1ull << 30;
inline constexpr size_t ENTRY_COUNT_LIMIT = 20'000;
// The most read of the new bundle's Info.json and Manifest.json.
inline constexpr size_t INFO_LIMIT = 65'536;
inline constexpr size_t MANIFEST_LIMIT = 8ull << 20;

// The modes of an installed bundle: folders 0755, files 0644 or 0755.
inline constexpr unsigned FOLDER_MODE = 0755;
constexpr bool is_file_mode(unsigned mode) { return mode == 0644 || mode == 0755; }

using Key = std::array<unsigned char, 32>;

// The record of "latest.json".
struct Release {
  std::string version;
  std::string exe;     // the https address of the zip
  std::string sha256;  // 64 hexadecimal digits, the zip's SHA-256
  bool operator==(const Release&) const = default;
};

// The UI global: the release on offer and whether an install runs.
struct Updates {
  std::optional<Release> available;
  bool installing = false;
};
base::Global<Updates>& global();

struct Event {
  enum class Kind : uint8_t { Found, Newest, CheckFailed, Installed, InstallFailed };
  Kind kind = Kind::Newest;
  Release release;     // Found
  bool asked = false;  // Found: the user asked for this check
  std::string text;    // CheckFailed, InstallFailed: the message; Installed: the app folder

  static Event found(Release r, bool asked) { return {Kind::Found, std::move(r), asked, {}}; }
  static Event newest() { return {Kind::Newest, {}, false, {}}; }
  static Event check_failed(std::string t) { return {Kind::CheckFailed, {}, false, std::move(t)}; }
  static Event installed(std::string app) { return {Kind::Installed, {}, false, std::move(app)}; }
  static Event install_failed(std::string t) { return {Kind::InstallFailed, {}, false, std::move(t)}; }
};

// One GET as the update clients make it (through the app's HTTP client): the
// user agent, one time-out for the whole exchange, no redirects followed,
// https only, statuses as answers.
struct Client {
  std::chrono::seconds timeout{30};
};
struct Answer {
  long status = 0;
  // For status 200: the body, at most limit + 1 bytes (one more than allowed
  // tells that it is too long), and the failure that broke reading it off.
  std::string body;
  std::optional<base::Error> broke;
};
// Fails only when no answer came (the request could not be made).
using Fetch = std::function<base::Result<Answer>(const Client&, const std::string& url, size_t limit)>;

// The answer body of a 200, or "asking for {}", "{} answered {}", "reading {}".
base::Result<std::string> get(const Fetch& fetch, const Client& client, const std::string& url, size_t limit);

// Checks the record's signature with `key`, strictly, before anything reads it.
base::Status trusted(std::string_view record, std::string_view signature, const Key& key);

// Three unsigned numbers of "1.4.0" (a "-" or "+" suffix is ignored), or none.
std::optional<std::array<uint64_t, 3>> version_numbers(std::string_view text);

// Reads a trusted record: a JSON object with "version", "exe" and "sha256",
// each a string and each exactly once; other members are ignored.
base::Result<Release> read_release(std::string_view record);

// Trusted record -> the release when it is newer than `own`, else none.
base::Result<std::optional<Release>> validate(std::string_view record, std::string_view own);

// One look at the feed.
base::Result<std::optional<Release>> check();

// The app folder (three folders above the executable, named "*.app").
base::Result<path> running_app();
base::Result<path> running_app_from(const base::Result<std::string>& executable);

// The event task's step for one event (UI thread).
void handle(const Event& event);

// Starts the "update-check" thread and the UI task for its events.
void start();
// Asks for one check now, on its own thread; nothing while installing.
void check_now();
// The tray stands above the update (its menu starts checks), so start-up
// installs how the update takes the tray item away before it quits for a
// newly installed copy.
struct Hooks {
  // tray::remove.
  std::function<void()> remove_tray;
};
void set_hooks(Hooks hooks);
// Installs the release on offer, if any, on the "update-install" thread.
void install();

// The install steps; the first failure ends them.
base::Result<path> download_and_swap(const Release& release);
// The zip bytes whose SHA-256 matches the release.
base::Result<std::string> download(const Fetch& fetch, const Release& release);
// Writes, unpacks and checks the zip in `work`, then swaps it in for `app`.
base::Status unpack_and_swap(std::string_view zip, const path& work, const path& app);
// Unpacks the zip file into `into`, checking every entry before it is written.
base::Status unpack(const path& zip, const path& into);
// The bundle's signed manifest matches its files exactly.
base::Status manifest_matches(const path& app, const Key& key);
// The work folder's name beside the app.
std::string work_folder_name();
// Removes the work folders in `parent` of copies that no longer run, except
// one that holds the only copy of the old app (`app` is missing).
void remove_stale_work(const path& parent, const path& app);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("install-update").
void register_test_commands();
#endif

// The seam the update's tests and those of the tray and the quit use.
namespace testing {

// What the update code asks of the world; tests replace parts of it before
// they start any check or install.
struct Setup {
  Fetch fetch;
  std::string feed_base;
  Key key{};
  std::function<base::Result<std::string>()> executable;
  std::function<int(const char* from, const char* to)> rename;
  // Starts the new copy in `app` with --after-update, detached.
  std::function<base::Result<pid_t>(const path& app)> start_copy;
  // Asks the UI framework to quit.
  std::function<void()> quit;
};
Setup& setup();

}  // namespace testing

namespace imp {

// The Answer for one exchange of the update client: a status other than 200
// is reported whatever its page; a 200 whose body passes `limit` is broken off.
base::Result<Answer> answer_of(http::Outcome out, size_t limit);

// One look of the "update-check" thread: failures are only logged.
void periodic_check();

// The built-in release key, unless a test build names another.
Key release_key();
// The feed's base address: QUARLOX_FEED_BASE when set, else the build's.
std::string feed_base();

}  // namespace imp

}  // namespace update
