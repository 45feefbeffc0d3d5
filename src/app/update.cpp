/*
 * Finds newer releases in a signed feed record and replaces the app's folder with a verified copy.
 * Detached worker threads do the network and disk work and send events; handle() turns these into
 * state, toasts and the final quit. start() has to come first, because it sets the shared state
 * and opens the channel, and an event sent before that is dropped. A Found event fills
 * `available`, install() takes its release from there, and Installed or InstallFailed ends the
 * run. The release key vouches for the record, whose SHA-256 vouches for the zip, and again for
 * the manifest inside the new app.
 */
#include "app/update.h"

#include <QCoreApplication>
#include <QProcess>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "services/instance.h"
#include "services/log.h"
#include "services/platform.h"
#include "base/channel.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/ui.h"
#include "capture/paste_queue.h"
#include "cards/toast.h"
#include "library/http.h"

namespace update {

namespace {
// Holds the hook given to set_hooks(). It is allocated once and never destroyed, and it is an
// empty function until a hook is set, so handle() tests it before the call.
std::function<void()>& tray_remover() {
  static auto* f = new std::function<void()>;
  return *f;
}
}  // namespace

namespace {

// The release public key (Ed25519, a compressed Edwards point).
constexpr std::string_view RELEASE_KEY_HEX = "9fd0b621602a9c232f24458f90d75a49830d28d6529050a0d7d938b9723fadd1";

// Starts libsodium once. Without it nothing is hashed or verified: an update
// is refused rather than trusted unchecked.
base::Status ensure_sodium() {
  // The language runs a local static's initialiser once even when several threads arrive together.
  // The result is kept, so a failed start also fails each later hash and signature check.
  static const int started = sodium_init();  // 0 now, 1 earlier, -1 failed
  if (started < 0) return base::fail("the crypto library (libsodium) could not start");
  return base::ok();
}

// Writes two lower-case digits a byte, high half first: 0x9f becomes "9f". manifest_matches()
// compares this text with ==, so the case matters.
std::string to_hex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Takes exactly 64 digits for 32 bytes. No characters are set to be ignored, so a space or colon
// among the digits ends in nullopt. Only the form is checked here; trusted() tests whether the
// bytes are a usable point.
std::optional<Key> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key key{};
  size_t len = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != 32)
    return std::nullopt;
  return key;
}

// Either case is accepted, because download() compares the digest without regard to case.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

base::Result<std::string> sha256_hex(std::string_view bytes) {
  if (auto ready = ensure_sodium(); !ready) return ready.error();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest, sizeof digest);
}

// Hashes the file in pieces of 64 KiB, so its size does not decide the memory used. O_NOFOLLOW
// makes the open fail when the last name is a link.
base::Result<std::string> file_sha256_hex(const path& file) {
  if (auto ready = ensure_sodium(); !ready) return ready.error();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::os_error(errno);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    // A signal that arrives before any data was read is no failure: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's error is saved first.
      const int err = errno;
      close(fd);
      return base::os_error(err);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return to_hex(digest, sizeof digest);
}

// A JSON text in double quotes, special characters escaped.
std::string json_quoted(std::string_view text) {
  std::string out;
  // The text can be an entry name out of a zip or a version out of the feed, in any bytes, so it
  // goes through lossy_utf8() before it is escaped.
  base::append_json_string(out, base::lossy_utf8(text));
  return out;
}

// ---- the HTTP client

base::Result<Answer> http_fetch(const Client& client, const std::string& url, size_t limit) {
  // Anything but https is refused before a request is made. With no redirects allowed, the address
  // tested here is also the only one asked.
  if (!url.starts_with("https://")) return base::fail("the address is not an https address");
  http::Client c;
  c.timeout = client.timeout;
  c.max_redirects = 0;
  c.body_limit = limit;
  http::Request request;
  request.url = url;
  return imp::answer_of(http::send(c, std::move(request)), limit);
}

// ---- the record's JSON: three string members, each exactly once

struct ReleaseReader {
  Release release;
  std::set<std::string> seen;
  std::optional<std::string> error;

  // member() passes this false on as its answer to the JSON reader, while the message waits in
  // `error` for read_release().
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  // A member of the object: only strings for our members.
  bool member(const base::JsonMember& m) {
    // A member with another name is accepted whatever its type and is not noted in `seen`, so the
    // record may carry more than these three.
    std::string* into = nullptr;
    if (m.name == "version") into = &release.version;
    else if (m.name == "exe") into = &release.exe;
    else if (m.name == "sha256") into = &release.sha256;
    else return true;
    // A repeat is refused rather than letting the first or the last value win, so a signed record
    // has one reading only.
    if (!seen.insert(m.name).second) return fail(fmt::format("the member \"{}\" appears twice", m.name));
    if (m.value.type != base::JsonValue::Type::String)
      return fail(fmt::format("the member \"{}\" is not a string", m.name));
    *into = m.value.text;
    return true;
  }
};

// ---- the event channel

// The worker threads outlive main's return: what they touch is never destroyed.
std::mutex& events_mutex = *new std::mutex;
// Empty until start() fills it. Read and write it only under events_mutex.
std::optional<base::Sender<Event>>& events = *new std::optional<base::Sender<Event>>;

// Callable from any thread. The sender is copied under the lock and used after it is released, so
// a send never holds up another thread that needs events_mutex. Without a channel the event is
// dropped.
void send(Event e) {
  std::optional<base::Sender<Event>> sender;
  {
    std::lock_guard lock(events_mutex);
    sender = events;
  }
  if (sender) sender->send(std::move(e));
}

// ---- install helpers

// The folder beside the app where the new copy is unpacked.
base::Status fresh_work_folder(const path& work, const path& parent) {
  // The result of the removal is not looked at: if anything is left standing, mkdir fails and that
  // error is reported. The chmod afterwards restores owner bits that the umask may have taken from
  // 0700.
  std::error_code ec;
  std::filesystem::remove_all(work, ec);  // does not follow links
  // mkdir never follows a link at the last name: whatever stands there fails it.
  if (mkdir(work.c_str(), 0700) != 0) {
    // The error is taken from errno before the formatting below can change it.
    const base::Error why = base::os_error(errno);
    return base::fail(fmt::format("{} cannot be written ({}). Move Quarlox to Applications, or a folder of your own.",
                                  parent.string(), why.outer()));
  }
  (void)chmod(work.c_str(), 0700);
  return base::ok();
}

base::Status write_new_file(const path& file, std::string_view bytes) {
  // O_CREAT with O_EXCL fails when the name already exists, even as a link, so nothing is ever
  // overwritten. Mode 0600 keeps the file to its owner.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::os_error(errno);
  base::Status w = base::write_all(fd, bytes);
  // A write error can show up only at close, so close counts too, but it does not replace an
  // earlier error from write_all().
  if (close(fd) != 0 && w) w = base::os_error(errno);
  return w;
}

// lstat looks at the name itself, so a link to a folder gives false, as does a name that does not
// exist.
bool is_dir_no_link(const path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks an entry's own name: relative, no "..", no empty or odd pieces.
std::optional<std::string> bad_name(std::string_view name) {
  if (name.empty()) return "has no name";
  if (name.front() == '/') return "is an absolute path";
  if (name.find('\\') != std::string_view::npos) return "has a backslash in its name";
  size_t pos = 0;
  // Whole pieces are compared: "a/../b" is refused at its second piece, while "a..b" passes. Empty
  // and "." pieces pass here as well, and normal_name() drops them.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(pos, end - pos) == "..") return "leaves the folder it is unpacked into";
    pos = end + 1;
  }
  return std::nullopt;
}

// The entry's name as a path: empty and "." pieces and a trailing "/" dropped.
std::string normal_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  // Gives different spellings of one place the same text: "./Quarlox.app//Contents/" becomes
  // "Quarlox.app/Contents", and "./" becomes empty. clashes() relies on this to find repeats.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view piece = name.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      out += piece;
    }
    pos = end + 1;
  }
  return out;
}

// What the first pass has seen: each entry's name, and the names of files
// and of folders (listed or implied by a name below them).
struct Names {
  // A folder implied by a file below it goes into `folders` but not into `named`, so the zip may
  // still list it once later without counting as a repeat.
  std::set<std::string> named, files, folders;
};

// Notes one entry of the first pass; why it cannot be unpacked, if it cannot.
std::optional<std::string> clashes(std::string_view raw, bool folder, Names& seen) {
  const std::string name = normal_name(raw);
  // An entry such as "./" normalises to nothing and so gets the whole zip refused.
  if (name.empty()) return "has no name";
  if (!seen.named.insert(name).second) return "is named twice";
  if (folder) {
    seen.folders.insert(name);
  } else {
    // Catches "a/b" followed by a file "a". The opposite order, a file "a" followed by "a/b", is
    // caught in the loop below.
    if (seen.folders.count(name)) return "is a file with the name of a folder";
    seen.files.insert(name);
  }
  // Every folder above the entry is a folder, never a file.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    // For "a/b/c" this is "a" and then "a/b"; the entry's own name was dealt with above.
    const std::string above = name.substr(0, slash);
    if (seen.files.count(above)) return "lies below a file";
    seen.folders.insert(above);
  }
  return std::nullopt;
}

// Frees the reader on each of the many early returns in unpack().
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
// Freeing the writer also closes it, which finishes an entry that is still open. A refused file
// therefore has to be unlinked before this destructor runs.
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// libarchive returns null when no error text was set, and a std::string must not be built from
// null.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Runs before the manifest's signature is checked, so the size is capped and each step can fail.
// With exceptions turned off, malformed JSON parses to a discarded value, which the is_object()
// test refuses along with arrays and plain values.
base::Result<std::string> bundle_id(const path& app) {
  auto text = base::read_regular(app / "Contents" / "Info.json", INFO_LIMIT);
  if (!text) return std::move(text).error();
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return base::fail("Info.json is not a JSON object");
  const auto it = json.find("CFBundleIdentifier");
  if (it == json.end() || !it->is_string()) return base::fail("Info.json names no bundle identifier");
  return std::string(base::trim(it->get<std::string>()));
}

// What the signed manifest says of one file: its size in bytes, its permission bits and its
// SHA-256 in lower case.
struct ManifestFile {
  uint64_t size = 0;
  unsigned mode = 0;
  std::string sha256;
};

// Returns the files keyed by their path as the manifest writes it, which manifest_matches() looks
// up relative to the app's folder. One bad entry fails the whole list.
base::Result<std::map<std::string, ManifestFile>> read_manifest(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("files") || !json["files"].is_array())
    return base::fail("the manifest has no list of files");
  std::map<std::string, ManifestFile> files;
  for (const auto& f : json["files"]) {
    // Each member's presence and type is tested before it is read. is_number_unsigned() turns away
    // negative numbers and fractions, so the uint64_t read below is exact.
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("mode") || !f["mode"].is_string() || !f.contains("sha256") ||
        !f["sha256"].is_string())
      return base::fail("a manifest entry lacks its path, size, mode or SHA-256");
    ManifestFile m;
    m.size = f["size"].get<uint64_t>();
    const std::string mode = f["mode"].get<std::string>();
    // At most five octal digits reach stoul, so the largest value is 077777 and it cannot throw.
    // "0644" becomes 0644, which is 420 in decimal.
    if (mode.empty() || mode.size() > 5 || mode.find_first_not_of("01234567") != std::string::npos)
      return base::fail(fmt::format("the manifest gives {} an unreadable mode", f["path"].get<std::string>()));
    m.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    // Lower case like the output of to_hex(), because the two are compared byte for byte.
    m.sha256 = base::ascii_lower(f["sha256"].get<std::string>());
    if (!files.emplace(f["path"].get<std::string>(), std::move(m)).second)
      return base::fail(fmt::format("the manifest lists {} twice", f["path"].get<std::string>()));
  }
  return files;
}

}  // namespace

// Shared by handle(), check_now() and install(). The worker threads started here do not touch it:
// they send events, and handle() makes the change.
base::Global<Updates>& global() {
  static base::Global<Updates> g;
  return g;
}

// ---- the feed check

base::Result<std::string> get(const Fetch& fetch, const Client& client, const std::string& url, size_t limit) {
  // The tests go from the outside in: no answer at all, then the status, then a body that broke
  // off. An error page is thus reported by its status.
  auto answer = fetch(client, url, limit);
  if (!answer) return std::move(answer.error()).context(fmt::format("asking for {}", url));
  if (answer->status != 200) return base::fail(fmt::format("{} answered {}", url, answer->status));
  if (answer->broke) return std::move(*answer->broke).context(fmt::format("reading {}", url));
  // The limit is tested here again because the fetch function can be replaced and need not keep to
  // it. A body of exactly `limit` bytes passes.
  if (answer->body.size() > limit)
    return base::fail(fmt::format("the answer is longer than {} bytes", limit)).context(fmt::format("reading {}", url));
  return std::move(answer->body);
}

// The signature covers the exact bytes of the record, so callers check the text as it was received
// and parse it only afterwards. Used for the feed's record and for the manifest inside the app.
base::Status trusted(std::string_view record, std::string_view signature, const Key& key) {
  if (auto ready = ensure_sodium(); !ready) return ready.error().context("the signature cannot be checked");
  // Weak (small-order) and non-canonical points are not keys.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return base::fail("the public key is not one: it is not a valid Ed25519 point");
  // The verify call takes no signature length and reads crypto_sign_BYTES bytes, so a shorter one
  // would be read past its end. The signature is raw bytes, not hex.
  if (signature.size() != crypto_sign_BYTES) return base::fail("the signature is not 64 bytes");
  // libsodium verifies strictly: small-order R and non-canonical S are refused.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(record.data()), record.size(),
                                  key.data()) != 0)
    return base::fail("latest.json is not signed by the Quarlox release key");
  return base::ok();
}

// Parses exactly three decimal numbers, which std::array then compares from left to right, so
// 1.10.0 is above 1.9.9.
std::optional<std::array<uint64_t, 3>> version_numbers(std::string_view text) {
  // A suffix plays no part: "1.2.3-beta+5" is read as "1.2.3", so it counts as equal to 1.2.3 and
  // not as older or newer.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<uint64_t, 3> out{};
  size_t piece = 0;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('.', pos);
    const std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Refuses "", "1..3" and "1.2." for an empty part, and stops a fourth part before it could be
    // written past the end of `out`.
    if (piece >= 3 || part.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before the multiplication. With value 1844674407370955161 a digit of 5
      // gives exactly UINT64_MAX and passes, while a digit of 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out[piece++] = value;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // Reached with fewer than three parts, as in "1.2".
  if (piece != 3) return std::nullopt;
  return out;
}

base::Result<Release> read_release(std::string_view record) {
  ReleaseReader reader;
  const base::JsonRead read = base::read_json_members(record, [&](base::JsonMember& m) { return reader.member(m); });
  if (read.end == base::JsonEnd::NotObject) return base::fail("latest.json is not a JSON object");
  if (read.end == base::JsonEnd::Malformed) return base::fail(read.message);
  // When member() refused something its own message is given; the general one covers an end
  // without such a message.
  if (read.end != base::JsonEnd::Read || reader.error)
    return base::fail(reader.error.value_or("latest.json could not be read"));
  // `seen` shows that a member was present, not that it has content. An empty version or digest
  // gets through here and is refused by validate().
  for (const char* name : {"version", "exe", "sha256"})
    if (!reader.seen.count(name)) return base::fail(fmt::format("the member \"{}\" is missing", name));
  return reader.release;
}

// Three outcomes: an error for a record that cannot be used, success holding nullopt when there is
// nothing newer, and success holding the release when there is.
base::Result<std::optional<Release>> validate(std::string_view record, std::string_view own) {
  auto release = read_release(record);
  if (!release) return std::move(release.error()).context("reading latest.json");
  const auto offered = version_numbers(release->version);
  if (!offered)
    return base::fail(fmt::format("latest.json names version {}", base::outside_text(json_quoted(release->version))));
  if (!is_hex_digest(release->sha256)) return base::fail("latest.json has no SHA-256 for the exe");
  if (!platform::is_web_link(release->exe)) return base::fail("latest.json's exe is not at an https address");
  const auto mine = version_numbers(own);
  // Equal versions count as nothing newer, and so do lower ones, so an older signed record cannot
  // bring about a downgrade. If the app's own version does not parse, any well-formed offer counts
  // as newer.
  if (mine && *offered <= *mine) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// Blocks on two requests in turn, so it belongs on a worker thread, as periodic_check() and
// check_now() run it.
base::Result<std::optional<Release>> check() {
  const testing::Setup& s = testing::setup();
  const Client client{std::chrono::seconds(30)};
  // The two parts are joined with nothing between them, so any slash needed has to be in one of
  // them.
  const std::string record_url = s.feed_base + std::string(FEED_RECORD);
  auto record = get(s.fetch, client, record_url, RECORD_LIMIT);
  if (!record) return std::move(record.error());
  auto signature = get(s.fetch, client, record_url + ".sig", SIGNATURE_LIMIT);
  if (!signature) return std::move(signature.error());
  // The signature comes before the parsing: validate() sees only bytes the release key has signed.
  if (auto ok = trusted(*record, *signature, s.key); !ok) return std::move(ok.error());
  return validate(*record, VERSION);
}

base::Result<path> running_app_from(const base::Result<std::string>& executable) {
  if (!executable) return executable.error().context("finding Quarlox");
  // Three steps up from the executable: /Applications/Quarlox.app/Contents/bin/quarlox gives
  // /Applications/Quarlox.app.
  const path app = path(*executable).parent_path().parent_path().parent_path();
  std::error_code ec;
  // The app may have been moved or deleted while it runs, hence the look at the disk. The ".app"
  // test keeps a copy run from some other folder from having that folder replaced.
  if (app.empty() || !std::filesystem::exists(app, ec) || app.extension() != ".app")
    return base::fail("this copy is not inside Quarlox.app, so it cannot update itself");
  return app;
}

base::Result<path> running_app() { return running_app_from(testing::setup().executable()); }

// ---- the event task

void handle(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Found: {
      // During an install a found release is dropped, even one the user asked for, so `available`
      // stays as it was when the install began.
      if (global()->installing) return;
      // The background check finds the same release each time it runs. It is announced once per
      // version, while a check the user asked for shows the toast again.
      if (!e.asked && global()->available && global()->available->version == e.release.version) return;
      auto app = running_app();
      // `available` is set only when there is an app folder to replace. Without it install()
      // returns at once, so a copy that cannot update itself never starts to.
      if (app) {
        paths::log(fmt::format("Quarlox {} is available", base::outside_text(e.release.version)));
        global().update([&](Updates& u) { u.available = e.release; });
        toast::show(
            toast_kind::Toast::with_detail(toast_kind::Kind::UpdateReady, base::outside_text(e.release.version)));
      } else {
        paths::log(
            fmt::format("Quarlox {} is available, but {:#}", base::outside_text(e.release.version), app.error()));
        // Only a user who asked is told to fetch it by hand; the background check leaves it at the
        // log line.
        if (e.asked)
          toast::show(toast_kind::Toast::with_detail(
              toast_kind::Kind::UpdateFailed,
              fmt::format("Quarlox {} is out, but {:#}. Get it from {}.", base::outside_text(e.release.version),
                          app.error(), QUARLOX_SITE)));
      }
      return;
    }
    case Event::Kind::Newest:
      paths::log("checked for an update when asked: this is the newest");
      toast::show(toast_kind::Toast::plain(toast_kind::Kind::Newest));
      return;
    case Event::Kind::CheckFailed:
      paths::log(fmt::format("could not check for an update when asked: {}", e.text));
      toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::CheckFailed, e.text));
      return;
    case Event::Kind::Installed: {
      // The new folder is already in place here. The new copy is started before this one quits, so
      // if that fails the user still has a running app.
      auto started = testing::setup().start_copy(path(e.text));
      if (!started) {
        paths::log(fmt::format("updated, but could not start the new copy: {}", started.error()));
        global().update([](Updates& u) { u.installing = false; });
        toast::show(toast_kind::Toast::with_detail(
            toast_kind::Kind::UpdateFailed, "It is updated. Quit Quarlox and start it again to use the new version."));
        return;
      }
      // `installing` stays true on this path, so further checks and install calls do nothing while
      // the app shuts down.
      paths::log("started the updated copy, and this one quits");
      toast::sink(true);
      paste_queue::stop();
      // The hook is empty when set_hooks() was not called, and calling an empty std::function
      // throws.
      if (tray_remover()) tray_remover()();
      testing::setup().quit();
      return;
    }
    case Event::Kind::InstallFailed:
      paths::log(fmt::format("the update failed: {}", e.text));
      // `available` is kept, so another install() call tries the same release again.
      global().update([](Updates& u) { u.installing = false; });
      toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::UpdateFailed, e.text));
      return;
  }
}

void start() {
  global().set(Updates{});
  {
    // The channel is opened before the thread below starts, so its events have somewhere to go. A
    // second call returns at this test, which keeps it to one channel and one checking thread.
    std::lock_guard lock(events_mutex);
    if (events) return;
    // qApp is null until the application object exists, so start() has to come after that.
    events = base::channel<Event>(qApp, [](Event e) { handle(e); });
  }
  auto periodic = base::spawn_detached("update-check", [] {
    // An install that a quit cut short leaves its work folder beside the app.
    if (auto app = running_app(); app && app->has_parent_path()) remove_stale_work(app->parent_path(), *app);
    // The first check comes half a minute after the start, and each later one six hours after the
    // previous one ended. A failed check is not repeated sooner.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    for (;;) {
      imp::periodic_check();
      std::this_thread::sleep_for(std::chrono::hours(6));
    }
  });
  // Without the thread only the background checks are lost: the channel is open, so check_now()
  // and install() still work.
  if (!periodic) paths::log(fmt::format("could not start checking for updates: {}", periodic.error()));
}

#ifdef QUARLOX_TEST_BUILD
void register_test_commands() {
  // What a click on the update toast calls.
  instance::register_test_command("install-update", [](const std::string&) { install(); });
}
#endif

// No lock guards the hook, so set it on the thread that runs handle(). It has to be there before
// an update finishes, or the quit goes ahead without it.
void set_hooks(Hooks hooks) { tray_remover() = std::move(hooks.remove_tray); }

// Does the same check as periodic_check(), but each outcome becomes an event, so the user also
// hears of a failure or of nothing new.
void check_now() {
  if (global()->installing) return;
  paths::log("checking for an update, asked from the tray");
  auto asked = base::spawn_detached("update-check-now", [] {
    auto found = check();
    if (!found) send(Event::check_failed(fmt::format("{:#}", found.error())));
    else if (!*found) send(Event::newest());
    else send(Event::found(std::move(**found), true));
  });
  // A thread that did not start is reported through the same channel as a failed check, so the
  // toast still comes from handle().
  if (!asked) send(Event::check_failed(fmt::format("could not start the check: {}", asked.error())));
}

// ---- the install

void install() {
  // The flag is tested here and set two lines further down, with other work possible in between,
  // so calls have to come from one thread.
  if (!global()->available || global()->installing) return;
  // A copy, which the lambda copies again, so the worker needs nothing from global().
  const Release release = *global()->available;
  // Set before the thread starts: an early InstallFailed clears the flag, and setting it after
  // that would leave it stuck at true.
  global().update([](Updates& u) { u.installing = true; });
  // The version is the feed's text: shown only cleaned.
  paths::log(fmt::format("updating to {}", base::outside_text(release.version)));
  toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::Updating, base::outside_text(release.version)));
  auto thread = base::spawn_detached("update-install", [release] {
    auto app = download_and_swap(release);
    if (app) send(Event::installed(app->string()));
    else send(Event::install_failed(fmt::format("{:#}", app.error())));
  });
  if (!thread) send(Event::install_failed(fmt::format("could not start the update: {}", thread.error())));
}

// The process id gives two running copies separate work folders, and remove_stale_work() reads it
// back to see whether the owner still runs.
std::string work_folder_name() { return fmt::format(".Quarlox-update-{}", getpid()); }

void remove_stale_work(const path& parent, const path& app) {
  // Has to stay the same as the text in work_folder_name(), or left-over folders are no longer
  // recognised.
  constexpr std::string_view prefix = ".Quarlox-update-";
  std::error_code ec;
  // The folders are collected first and removed afterwards, because it is unspecified whether a
  // directory iterator notices changes made while it runs.
  std::vector<path> stale;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Leaves one to nine characters after the prefix. Nine digits give at most 999999999, which
    // fits a 32-bit pid_t, so the conversion below neither throws nor wraps.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // ".Quarlox-update-4321" gives 4321. Signal 0 delivers nothing and only asks whether the
    // process exists; EPERM means that it does but belongs to another user.
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // A folder of a copy that still runs is that copy's own.
    if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
    // fresh_work_folder() makes real folders only, so a file or link with such a name is left
    // alone.
    if (!is_dir_no_link(it->path())) continue;
    stale.push_back(it->path());
  }
  // A process that ends between the two renames in unpack_and_swap() leaves the app under
  // Quarlox-old.app and nothing in its own place.
  for (const path& work : stale) {
    // Kept when it holds the only copy of the old app.
    if (is_dir_no_link(work / "Quarlox-old.app") && !base::exists_entry(app)) {
      paths::log(fmt::format("kept {}: it holds the only copy of the old Quarlox.app", work.string()));
      continue;
    }
    std::filesystem::remove_all(work, ec);
    if (ec)
      paths::log(
          fmt::format("could not remove {}, left by an update that did not finish: {}", work.string(), ec.message()));
    else paths::log(fmt::format("removed {}, left by an update that did not finish", work.string()));
  }
}

// Returns the zip's bytes, held in memory and capped by DOWNLOAD_LIMIT. The digest comes from the
// signed record, so it settles whether the bytes are right wherever they were served from.
base::Result<std::string> download(const Fetch& fetch, const Release& release) {
  auto bytes = get(fetch, Client{std::chrono::seconds(300)}, release.exe, DOWNLOAD_LIMIT);
  if (!bytes) return bytes;
  auto digest = sha256_hex(*bytes);
  if (!digest) return digest.error();
  if (!base::eq_ignore_ascii_case(*digest, release.sha256))
    return base::fail("the download is not the one the release names");
  return bytes;
}

// Runs on the install thread and returns the app's path, which is the same before and after.
// Nothing is written to disk until the download has matched its digest.
base::Result<path> download_and_swap(const Release& release) {
  auto app = running_app();
  if (!app) return app;
  auto zip = download(testing::setup().fetch, release);
  if (!zip) return std::move(zip.error());
  if (zip->size() < 2 || !zip->starts_with("PK")) return base::fail("the download is not a zip");
  const path parent = app->parent_path();
  // The parent of a root path is that path itself, so both forms of having no parent are covered.
  if (parent.empty() || parent == *app) return base::fail("finding the folder Quarlox.app is in");
  // Beside the app, so both are normally on one file system, which rename() needs: it cannot move
  // a folder from one file system to another.
  const path work = parent / work_folder_name();
  if (auto made = fresh_work_folder(work, parent); !made) return std::move(made.error());
  base::Status swapped = unpack_and_swap(*zip, work, *app);
  // The work folder goes, unless it holds the only copy of the old app.
  const bool old_app_lost = !swapped && !base::exists_entry(*app) && base::exists_entry(work / "Quarlox-old.app");
  // After a successful swap the old app is in the work folder and is deleted with it here. A
  // removal that fails is not reported; remove_stale_work() can take the folder at a later start.
  if (!old_app_lost) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  if (!swapped) return std::move(swapped.error());
  paths::log(fmt::format("Quarlox.app is now {}", base::outside_text(release.version)));
  return *app;
}

base::Status unpack(const path& zip, const path& unpack_into) {
  // Links above the folder would trip the writer's link check: use its real path.
  std::error_code real_ec;
  path into = std::filesystem::canonical(unpack_into, real_ec);
  if (real_ec) into = unpack_into;
  // libarchive's own text goes to the log, while the caller gets a plain message fit for a toast.
  const auto unreadable = [](archive* a) {
    paths::log(fmt::format("the download could not be unpacked: {}", archive_text(a)));
    return base::fail("the download has no Quarlox.app in it");
  };
  const auto refuse = [](std::string_view name, std::string_view why) {
    return base::fail(fmt::format("the entry {} {}", json_quoted(name), why)).context("unpacking the download");
  };
  // Every entry is checked, by its own name, before anything is written:
  // the first pass only reads the headers, the second writes.
  for (const bool write : {false, true}) {
    // Reader and writer last for one pass, so the second opens the zip afresh and repeats the
    // name, type and size checks. In the first pass the writer stays idle.
    ArchiveReader in;
    DiskWriter out;
    archive_read_support_format_zip(in.a);
    // Names are checked here before they get the work folder's (absolute) prefix.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.a, zip.c_str(), 1 << 16) != ARCHIVE_OK) return unreadable(in.a);
    uint64_t total = 0;
    size_t count = 0;
    // The first pass's names: a name given twice, or a file where a folder
    // stands (or will), would let one entry change what another made.
    Names seen;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(in.a, &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning still leaves a usable entry; anything worse refuses the whole zip.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unreadable(in.a);
      const char* raw = archive_entry_pathname(entry);
      // A missing name becomes an empty one, which bad_name() refuses.
      const std::string name = raw ? raw : "";
      if (++count > ENTRY_COUNT_LIMIT)
        return refuse(name, fmt::format("is one more than {} entries", ENTRY_COUNT_LIMIT));
      if (auto why = bad_name(name)) return refuse(name, *why);
      if (archive_entry_hardlink(entry)) return refuse(name, "is a hard link");
      const mode_t type = archive_entry_filetype(entry);
      if (type == AE_IFLNK || archive_entry_symlink(entry)) return refuse(name, "is a link");
      if (type != AE_IFREG && type != AE_IFDIR) return refuse(name, "is not a file or a folder");
      // An entry without a stated size counts as 0. If it then turns out to hold data, the write
      // loop refuses it as larger than stated.
      const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      if (size < 0 || static_cast<uint64_t>(size) > ENTRY_SIZE_LIMIT)
        return refuse(name, fmt::format("is larger than {} bytes", ENTRY_SIZE_LIMIT));
      // Sums the stated sizes. The write loop holds each file to its stated size, so this limit
      // also bounds what really reaches the disk.
      total += static_cast<uint64_t>(size);
      if (total > TOTAL_SIZE_LIMIT)
        return refuse(name, fmt::format("makes the whole larger than {} bytes", TOTAL_SIZE_LIMIT));
      if (!write) {
        if (auto why = clashes(name, type == AE_IFDIR, seen)) return refuse(name, *why);
        if (archive_read_data_skip(in.a) != ARCHIVE_OK) return unreadable(in.a);
        continue;
      }
      // Folders are 0755 whatever the zip says (the manifest lists files
      // only). Files keep their permission bits without set-id or sticky
      // bits; the manifest check refuses any but 0644 and 0755.
      const unsigned perm = static_cast<unsigned>(archive_entry_perm(entry)) & 0777;
      // The owner can always read and write: 0444 becomes 0644, while 0755 stays as it is.
      // manifest_matches() later compares the result with the signed mode.
      archive_entry_set_perm(entry, type == AE_IFDIR ? FOLDER_MODE : (perm | 0600));
      // Joining an absolute name would discard `into` altogether, which is why bad_name() has to
      // refuse a leading "/" first.
      archive_entry_set_pathname(entry, (into / name).c_str());
      if (archive_write_header(out.a, entry) != ARCHIVE_OK)
        return refuse(name, fmt::format("could not be written ({})", archive_text(out.a)));
      // A file refused half-way goes at once: the writer pads what it holds
      // to the stated size when it is closed, and that may be large. Its
      // padding then lands in a file no longer named anywhere.
      const auto abandon = [&](base::Error e) {
        if (type == AE_IFREG) ::unlink((into / name).c_str());
        return e;
      };
      if (type == AE_IFREG) {
        // Written block by block, counting what really comes (a zip's sizes can lie).
        uint64_t written = 0;
        const void* block;
        size_t len;
        la_int64_t offset;
        for (;;) {
          const int b = archive_read_data_block(in.a, &block, &len, &offset);
          if (b == ARCHIVE_EOF) break;
          if (b != ARCHIVE_OK && b != ARCHIVE_WARN) return abandon(unreadable(in.a));
          // Counted before the block is written. With a stated size of 10 and two blocks of 8, the
          // second makes 16 and is refused before it reaches the disk.
          written += len;
          if (written > static_cast<uint64_t>(size)) return abandon(refuse(name, "holds more than its stated size"));
          if (archive_write_data_block(out.a, block, len, offset) != ARCHIVE_OK)
            return abandon(refuse(name, fmt::format("could not be written ({})", archive_text(out.a))));
        }
        // Finishing the entry would pad it to the stated size.
        if (written < static_cast<uint64_t>(size)) return abandon(refuse(name, "holds less than its stated size"));
      }
      if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
        return abandon(refuse(name, fmt::format("could not be written ({})", archive_text(out.a))));
    }
  }
  // Folders the zip did not list were made by the writer under the umask.
  std::error_code ec;
  // manifest_matches() wants FOLDER_MODE exactly, so under a umask of 077 an unlisted folder would
  // otherwise fail a good download. The walk starts below `into`, which itself stays private.
  for (auto it = std::filesystem::recursive_directory_iterator(into, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (is_dir_no_link(it->path()) && chmod(it->path().c_str(), FOLDER_MODE) != 0)
      return base::os_error(errno).context("unpacking the download");
  return base::ok();
}

// Compares in both directions: each file on disk has to be in the signed list, and each file in
// the list has to be on disk. The signature covers MANIFEST_PREFIX followed by the manifest's
// bytes, so the signing side has to put the same prefix in front.
base::Status manifest_matches(const path& app, const Key& key) {
  const path contents = app / "Contents";
  auto manifest = base::read_regular(contents / "Manifest.json", MANIFEST_LIMIT);
  if (!manifest) return base::fail("it has no Contents/Manifest.json");
  auto signature = base::read_regular(contents / "Manifest.sig", SIGNATURE_LIMIT);
  if (!signature) return base::fail("it has no Contents/Manifest.sig");
  // The same strict check as the feed's record.
  if (!trusted(std::string(MANIFEST_PREFIX) + *manifest, *signature, key))
    return base::fail("its manifest is not signed by the release key");
  auto listed = read_manifest(*manifest);
  if (!listed) return std::move(listed.error());
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(app, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const path& p = it->path();
    struct stat st;
    // lstat shows a link as a link, so it fails the plain-file test below instead of being
    // followed.
    if (lstat(p.c_str(), &st) != 0) return base::fail(fmt::format("{} cannot be looked at", p.string()));
    const std::string rel = p.lexically_relative(app).generic_string();
    if (S_ISDIR(st.st_mode)) {
      // The mask includes the set-id and sticky bits, so a folder carrying one of them fails too.
      if ((st.st_mode & 07777) != FOLDER_MODE) return base::fail(fmt::format("{} has another mode", rel));
      continue;
    }
    // The manifest cannot hold its own digest, and the signature is made after it. A manifest that
    // lists either file is refused at the end as missing, since neither gets into `found`.
    if (rel == "Contents/Manifest.json" || rel == "Contents/Manifest.sig") continue;
    if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{} is not a plain file", rel));
    const auto entry = listed->find(rel);
    if (entry == listed->end()) return base::fail(fmt::format("{} is not in the manifest", rel));
    // The cheap comparisons come first; the file is read and hashed only when size and mode
    // already agree.
    if (static_cast<uint64_t>(st.st_size) != entry->second.size)
      return base::fail(fmt::format("{} has another size", rel));
    // Only the two modes a bundle's files have: nothing group- or other-writable.
    if ((st.st_mode & 07777) != entry->second.mode || !is_file_mode(entry->second.mode))
      return base::fail(fmt::format("{} has another mode", rel));
    auto digest = file_sha256_hex(p);
    if (!digest || *digest != entry->second.sha256) return base::fail(fmt::format("{} has other contents", rel));
    found.insert(rel);
  }
  // An error ends the walk early just as reaching the end does. Without this test, files it never
  // got to would go unexamined.
  if (ec) return base::fail(fmt::format("the new app cannot be listed ({})", ec.message()));
  for (const auto& [name, _] : *listed)
    if (!found.count(name)) return base::fail(fmt::format("{} is missing", name));
  return base::ok();
}

// `work` has to exist already. Everything that can be checked is checked inside it, and the
// installed app is untouched until the first rename.
base::Status unpack_and_swap(std::string_view zip, const path& work, const path& app) {
  const path zip_file = work / "Quarlox.zip";
  if (auto saved = write_new_file(zip_file, zip); !saved) return std::move(saved).context("saving the download");
  if (auto unpacked = unpack(zip_file, work); !unpacked) return unpacked;
  const path fresh = work / "Quarlox.app";
  if (!is_dir_no_link(fresh)) return base::fail("the download has no Quarlox.app in it");
  auto id = bundle_id(fresh);
  if (!id || *id != BUNDLE_ID) return base::fail("the download is not Quarlox");
  if (auto signed_ok = manifest_matches(fresh, testing::setup().key); !signed_ok) {
    paths::log(fmt::format("the new Quarlox.app failed its manifest check: {:#}", signed_ok.error()));
    return base::fail("the new Quarlox.app is not signed as it should be");
  }
  const auto& rename = testing::setup().rename;
  const path old = work / "Quarlox-old.app";
  // The old app has to go first, because rename() does not replace a folder that has contents.
  // Between the two renames there is no app in its place.
  if (rename(app.c_str(), old.c_str()) != 0)
    return base::fail(fmt::format("Quarlox.app could not be moved aside ({})", base::os_error(errno).outer()));
  if (rename(fresh.c_str(), app.c_str()) != 0) {
    // Taken now, because the attempt to put the old app back can change errno.
    const std::string why = base::os_error(errno).outer();
    // If this fails too, the old app exists only in the work folder, and download_and_swap() then
    // keeps that folder.
    if (rename(old.c_str(), app.c_str()) != 0)
      return base::fail(fmt::format(
          "the new Quarlox.app could not be put in place ({}), and the old one could not be put back: it is kept in {}",
          why, old.string()));
    return base::fail(fmt::format("the new Quarlox.app could not be put in place ({})", why));
  }
  return base::ok();
}

namespace imp {

// Sorts an outcome into three forms for get(): an error when there was no usable answer, an Answer
// with another status and an empty body, or a 200 whose body is either whole or explained in
// `broke`.
base::Result<Answer> answer_of(http::Outcome out, size_t limit) {
  if (!out) {
    // A status other than 200 is what counts, however long its page.
    if (out.error().kind == http::Failure::BodyUnreadable && out.error().status != 0 && out.error().status != 200)
      return Answer{out.error().status, {}, std::nullopt};
    if (out.error().kind == http::Failure::BodyUnreadable) {
      // Also reached when the status is 0. Giving 200 takes the answer past get()'s status test,
      // so that `broke` is what gets reported.
      return Answer{200,
                    {},
                    base::fail(out.error().too_large ? fmt::format("the answer is longer than {} bytes", limit)
                                                     : out.error().message)};
    }
    return base::fail(out.error().message);
  }
  Answer answer;
  answer.status = out->status;
  if (answer.status == 200) answer.body = std::move(out->body);
  return answer;
}

// Only a newer release is sent on as an event. A failure goes to the log, and finding nothing new
// leaves no trace.
void periodic_check() {
  auto found = check();
  if (!found) paths::log(fmt::format("could not check for an update: {:#}", found.error()));
  else if (*found) send(Event::found(std::move(**found), false));
}

Key release_key() {
#ifdef QUARLOX_TEST_BUILD
  // Test builds may trust a test key instead.
  if (const char* hex = std::getenv("QUARLOX_TEST_RELEASE_KEY"); hex && *hex)
    if (auto k = key_from_hex(hex)) return *k;
#endif
  // Dereferenced without a test, which is right only while the constant is exactly 64 hex digits;
  // keep to that when changing the key.
  return *key_from_hex(RELEASE_KEY_HEX);
}

std::string feed_base() {
  // A variable that is set but empty counts as unset. Another address does not loosen the checks:
  // http_fetch() still wants https, and the record still needs its signature.
  if (const char* b = std::getenv("QUARLOX_FEED_BASE"); b && *b) return b;
  return QUARLOX_FEED_BASE;
}

namespace {

// Runs the program inside the swapped folder, at the same depth that running_app_from() walks back
// up.
base::Result<pid_t> start_new_copy(const path& app) {
  QProcess p;
  p.setProgram(QString::fromStdString((app / "Contents" / "bin" / "quarlox").string()));
  p.setArguments({QStringLiteral("--after-update")});
  if (app.has_parent_path()) p.setWorkingDirectory(QString::fromStdString(app.parent_path().string()));
  // With the null device on all three streams, the new copy does not hold on to the old one's
  // terminal or pipes.
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  qint64 pid = 0;
  // A detached process outlives this one, which quits right afterwards. Success means that it was
  // started, not that it goes on running.
  if (!p.startDetached(&pid)) return base::fail(p.errorString().toStdString());
  return static_cast<pid_t>(pid);
}

}  // namespace

}  // namespace imp

// Built on first use, so the feed address and the key are read from the environment once. Worker
// threads read the members without a lock, so a test has to replace them before such a thread
// starts.
testing::Setup& testing::setup() {
  // Never destroyed: the update threads may still run while the process exits.
  static Setup& s = *new Setup([] {
    Setup d;
    d.fetch = http_fetch;
    d.feed_base = imp::feed_base();
    d.key = imp::release_key();
    d.executable = [] { return base::executable_path(); };
    d.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    d.start_copy = imp::start_new_copy;
    d.quit = [] { base::quit_app(); };
    return d;
  }());
  return s;
}

}  // namespace update
