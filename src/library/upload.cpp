/*
 * Uploads screenshots to the chosen host from one worker thread, and takes Imgur uploads down
 * again. count_in raises WAITING and announces the upload, hand_over puts the job on the channel,
 * and run_queue gives it to run_job, which tries, retries, records the link and sends the closing
 * toast. An attempt goes through imgur, catbox or custom to post, which masks the request's
 * secrets in the answer before anything parses or quotes it. Failures travel as an UploadFailure
 * whose kind decides between a retry and the toast to show. start has to run first: without a
 * queue, count_in returns false and toasts are dropped.
 */
#include "library/upload.h"

#include <QChar>
#include <QCoreApplication>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "services/log.h"
#include "services/platform.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif
#include "base/channel.h"
#include "base/text.h"
#include "base/thread.h"
#include "library/history.h"
#include "library/notify.h"

using settings::HostKind;
using settings::Settings;

namespace upload {

namespace {

using Kind = UploadFailure::Kind;
using json = nlohmann::json;

UploadFailure failure(Kind kind, std::string message) { return {kind, std::move(message)}; }

std::string no_answer(std::string_view inner) {
  return fmt::format("No answer from the host ({}). It may be online anyway, so check before uploading it again.",
                     inner);
}

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }

// The first `n` Unicode scalars of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
  // decode_at moves pos past one whole scalar, so the cut never lands inside a multi-byte
  // character. Text with fewer than n scalars comes back whole.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) base::decode_at(text, pos);
  return std::string(text.substr(0, pos));
}

// The code becomes the last part of the DELETE address in take_down_unmasked. Only letters,
// digits, "-" and "_" pass, so it cannot bring in a slash or a question mark that would change
// which address is meant.
bool is_delete_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// What stands in for a secret in any text that reaches the log or the user.
constexpr std::string_view SECRET_MARK = "\u2022\u2022\u2022";

// Shorter texts are no secret worth the name, and masking them would garble
// every message that happens to hold those letters.
constexpr size_t SHORTEST_SECRET = 4;

// The secrets a request carries, each as given and, for a value of several
// words such as "Bearer <token>", each word after the first as well.
std::vector<std::string> secrets_in(std::initializer_list<std::string_view> values) {
  // "Bearer abcd1234" gives the whole value and "abcd1234", so a host that repeats only the token
  // is masked too. The first word alone is not added, since it may be a mere scheme name that
  // ordinary messages use.
  std::vector<std::string> out;
  for (std::string_view v : values) {
    v = base::trim(v);
    if (v.empty()) continue;
    out.emplace_back(v);
    // pos stands on the blank after a word, or is npos when the value is a single word and the
    // loop is skipped. A run of several blanks counts as one gap.
    size_t pos = v.find_first_of(" \t");
    while (pos != std::string_view::npos) {
      const size_t start = v.find_first_not_of(" \t", pos);
      if (start == std::string_view::npos) break;
      pos = v.find_first_of(" \t", start);
      out.emplace_back(v.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    }
  }
  std::erase_if(out, [](const std::string& secret) { return secret.size() < SHORTEST_SECRET; });
  // The longest first, so that a word never splits a longer secret it is part of.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// What the upload request to the host of `s` carries.
std::vector<std::string> upload_secrets(const Settings& s) {
  // Only the selected host's settings count, as the others are not sent. For a custom header the
  // secret is what follows the first colon. A header without a colon gives an empty value, which
  // secrets_in drops.
  switch (s.host) {
    case HostKind::Imgur: return secrets_in({s.imgur_client_id});
    case HostKind::Catbox: return secrets_in({s.catbox_userhash});
    case HostKind::Custom: {
      const size_t colon = s.custom_header.find(':');
      return secrets_in(
          {colon == std::string::npos ? std::string_view() : std::string_view(s.custom_header).substr(colon + 1)});
    }
  }
  return {};
}

}  // namespace

namespace {

// A character as a text carries it at some place: which one, and in how many bytes.
struct Form {
  char32_t c = 0;
  size_t size = 0;
};

// Letter case does not tell two characters apart here.
char32_t folded(char32_t c) {
  // Both branches turn one character into exactly one, so a folded secret keeps its number of
  // characters and match_at can compare them one by one.
  return c < 0x80 ? static_cast<char32_t>(base::ascii_lower(static_cast<char>(c))) : QChar::toCaseFolded(c);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = base::ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The number of `digits` hexadecimal digits at `at`, or none.
std::optional<uint32_t> hex_at(std::string_view text, size_t at, size_t digits) {
  // All the digits must be there: a text that ends early or holds another character gives none,
  // not a shorter number. With at most four digits the value stays within 65535.
  if (at + digits > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The length of the UTF-8 sequence a lead byte starts; 0 for no lead byte.
size_t utf8_length(unsigned char lead) {
  // The top bits tell the length: 0xC3 shifted right by 5 is 0x6, so 2 bytes, and 0xE2 shifted
  // right by 4 is 0xE, so 3. A continuation byte such as 0xA9 matches none and gives 0.
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}

// The scalar that `bytes` encode whole, or none.
std::optional<char32_t> scalar_of(std::string_view bytes) {
  // The length given by the lead byte must equal the number of bytes, so exactly one scalar is
  // accepted, never a part of one or two in a row.
  if (bytes.empty() || utf8_length(static_cast<unsigned char>(bytes[0])) != bytes.size() || !base::is_utf8(bytes))
    return std::nullopt;
  size_t pos = 0;
  return base::decode_at(bytes, pos);
}

// A JSON escape at `at` (a backslash there): "\/" and its kin, or "\uXXXX",
// a pair of them for a scalar beyond the first plane.
std::optional<Form> json_escape_at(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  switch (text[at + 1]) {
    case '/': return Form{'/', 2};
    case '\\': return Form{'\\', 2};
    case '"': return Form{'"', 2};
    case 'b': return Form{'\b', 2};
    case 'f': return Form{'\f', 2};
    case 'n': return Form{'\n', 2};
    case 'r': return Form{'\r', 2};
    case 't': return Form{'\t', 2};
    case 'u':
    case 'U': break;  // a text upper-cased whole has its escapes upper-cased too
    default: return std::nullopt;
  }
  // The four digits start after the backslash and the "u", so a single escape covers 6 bytes of
  // text and a pair 12.
  const auto unit = hex_at(text, at + 2, 4);
  if (!unit) return std::nullopt;
  // A high half followed by a low half is joined: D83D and DE00 give 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600. A high half without its partner falls through and is returned as it is, with
  // size 6.
  if (*unit >= 0xD800 && *unit <= 0xDBFF && at + 8 < text.size() && text[at + 6] == '\\' &&
      (text[at + 7] == 'u' || text[at + 7] == 'U'))
    if (const auto low = hex_at(text, at + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF)
      return Form{static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)), 12};
  return Form{static_cast<char32_t>(*unit), 6};
}

// A percent-encoded scalar at `at` (a "%" there): one "%XX" for each of its UTF-8 bytes.
std::optional<Form> percent_at(std::string_view text, size_t at) {
  std::string bytes;
  size_t pos = at;
  // The first decoded byte sets how many triplets are read. "%C3%A9" starts with C3, a two-byte
  // lead, so the loop runs twice and gives one character of size 6. A first byte that is no lead
  // stops the loop after one round, and scalar_of then refuses it.
  do {
    if (pos >= text.size() || text[pos] != '%') return std::nullopt;
    const auto byte = hex_at(text, pos + 1, 2);
    if (!byte) return std::nullopt;
    bytes += static_cast<char>(*byte);
    pos += 3;
  } while (bytes.size() < std::max<size_t>(1, utf8_length(static_cast<unsigned char>(bytes[0]))));
  const auto c = scalar_of(bytes);
  if (!c) return std::nullopt;
  return Form{*c, pos - at};
}

// The forms a character may take at `at`: itself, and, at a backslash, a
// "%" or a "+", what a JSON escape, a percent-encoding or a form-encoded
// space stands for. Returns how many of `out` it filled (at most 2).
int forms_at(std::string_view text, size_t at, Form out[2]) {
  int n = 0;
  // On a continuation byte the length is 0, so there is no plain form and a match cannot begin in
  // the middle of a character.
  const size_t length = utf8_length(static_cast<unsigned char>(text[at]));
  if (length && at + length <= text.size())
    if (const auto c = scalar_of(text.substr(at, length))) out[n++] = Form{*c, length};
  // The plain form comes first and the decoded one second. "%2B" gives "%" of size 1 and then "+"
  // of size 3; a lone "+" gives itself and then a space.
  std::optional<Form> decoded;
  if (text[at] == '\\') decoded = json_escape_at(text, at);
  else if (text[at] == '%') decoded = percent_at(text, at);
  else if (text[at] == '+') decoded = Form{' ', 1};
  if (decoded) out[n++] = *decoded;
  return n;
}

// Where a form of `secret` (its characters folded) that starts at `at` ends,
// or none. A backslash, "%" or "+" in the secret may stand in the text as
// itself or as part of an escape, so a choice that leads nowhere is taken
// back; a place already found to lead nowhere is not tried twice.
std::optional<size_t> match_at(std::string_view text, size_t at, const std::u32string& secret) {
  struct Choice {
    size_t pos;     // where the character's form starts
    int next_form;  // the form to try when this choice is taken back
  };
  // A depth-first search with its own stack instead of recursion, so a long secret does not deepen
  // the call stack. The number of choices made is also the index of the secret's next character.
  std::vector<Choice> chosen;
  // Without this record, a text full of backslashes could make the search walk the same tails
  // again and again. With it, the work is bounded by the secret's length times the places in the
  // text.
  std::set<std::pair<size_t, size_t>> dead;  // (character, place) that cannot match
  size_t pos = at;
  int first_form = 0;
  while (chosen.size() < secret.size()) {
    const size_t i = chosen.size();
    Form forms[2];
    // At the end of the text, or at a pair known to be dead, n is 0, so the code goes straight on
    // to taking back the last choice.
    const int n = pos < text.size() && !dead.contains({i, pos}) ? forms_at(text, pos, forms) : 0;
    int k = first_form;
    while (k < n && folded(forms[k].c) != secret[i]) ++k;
    if (k < n) {
      // The next form to try is kept with the choice, so that coming back here goes on with the
      // other form and does not repeat this one. Example: the secret is a backslash and "a", the
      // text two backslashes and "a". The plain backslash leads to a second backslash, which is
      // not "a", so it is taken back; the escape of size 2 then leads to "a" and the match ends at
      // 3.
      chosen.push_back({pos, k + 1});
      pos += forms[k].size;
      first_form = 0;
      continue;
    }
    if (pos < text.size()) dead.insert({i, pos});
    // With no earlier choice left to take back, no reading of the text from this start gives the
    // secret.
    if (chosen.empty()) return std::nullopt;
    pos = chosen.back().pos;
    first_form = chosen.back().next_form;
    chosen.pop_back();
  }
  // The end is exclusive and counts bytes of the text, so it can lie further on than the secret is
  // long when characters were escaped.
  return pos;
}

}  // namespace

// Works through the secrets in the order given, replacing every match. secrets_in puts the longest
// first; in another order, masking a single token would break up the longer value around it, which
// would then no longer match.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    std::u32string folded_secret;
    // Secret and text are both compared as folded characters, so a host that changes letter case
    // or escapes what it echoes is still matched.
    for (char32_t c : base::decode(base::lossy_utf8(secret))) folded_secret += folded(c);
    if (folded_secret.empty()) continue;
    // The loop head does not advance: a match moves at past the mark just written, so the mark is
    // not scanned again, and a miss moves it by one byte. The text's size is read anew each round
    // because a replacement can change it.
    for (size_t at = 0; at < text.size();) {
      if (const auto end = match_at(text, at, folded_secret)) {
        text.replace(at, *end - at, SECRET_MARK);
        at += SECRET_MARK.size();
      } else {
        ++at;
      }
    }
  }
  return text;
}

namespace {

// Parses an answer. Nesting deeper than any host's answer counts as not
// JSON: printing such a value back (a compact "error") would recurse once per
// level and could exhaust the thread's stack.
std::optional<json> parse_json(std::string_view text) {
  // The callback drops values once the depth passes 256. The library turns a top-level value
  // dropped that way into null, which would look like a valid answer, so a flag of its own records
  // that the limit was passed.
  constexpr int DEEPEST = 256;
  bool too_deep = false;
  json j = json::parse(
      text,
      [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > DEEPEST) too_deep = true;
        return !too_deep;
      },
      false);
  // Malformed text does not throw, because exceptions are turned off in the parse call, but comes
  // back as a discarded value.
  if (too_deep || j.is_discarded()) return std::nullopt;
  return j;
}

// Imgur's data "error" when there is one: a string as it is, anything else
// as compact JSON.
std::optional<std::string> data_error(const std::optional<json>& j) {
  // None means that the caller falls back on an excerpt of the raw answer: no JSON, no object, no
  // "data" object or no "error" in it.
  if (!j || !j->is_object()) return std::nullopt;
  auto data = j->find("data");
  if (data == j->end() || !data->is_object()) return std::nullopt;
  auto error = data->find("error");
  if (error == data->end()) return std::nullopt;
  // The host's own words: cleaned and cut before any message carries them.
  if (error->is_string()) return base::outside_text(error->get<std::string>());
  // The replace handler matters: with the default one, dump throws on a string that is not valid
  // UTF-8.
  return base::outside_text(error->dump(-1, ' ', false, json::error_handler_t::replace));
}

// Multipart names go inside a quoted parameter: no line breaks, no quote.
std::string quoted_name(std::string_view name, bool is_file_name) {
  // A raw quote would end the parameter early, and a line break would start a new header line. In
  // a file name the quote becomes an apostrophe, in a field name "%22".
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else if (c == '"') out += is_file_name ? "'" : "%22";
    else out += c;
  }
  return out;
}

std::string env_or(const char* name, const char* fallback) {
  // A variable that is set but empty counts as not set.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// For hosts whose whole answer is the link. The test is only a rough one, as attempt later checks
// the link more strictly. A 2xx answer with other text ends in error_for_status, which makes it
// Rejected.
Tried<Upload> link_from_text(const Answer& a) {
  const std::string text = trimmed(a.text);
  if (a.status >= 200 && a.status <= 299 && text.size() >= 4 && text.starts_with("http")) return Upload{text, {}};
  return std::unexpected(error_for_status(a.status, excerpt(a.text)));
}

Tried<Upload> imgur(const http::Client& client, const Job& job) {
  const std::string id = trimmed(job.settings.imgur_client_id);
  if (id.empty())
    return std::unexpected(failure(Kind::NeedsSetup, "Add your Imgur client ID. The screenshot was saved."));
  // The client ID travels in a header, not in the form, so the flag for credentials in the body is
  // false.
  auto answer = post(client, imgur_url(), {{"Authorization", "Client-ID " + id}},
                     {{"type", "file"}, {"name", job.name}}, "image", job, false, upload_secrets(job.settings));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::optional<json> j = parse_json(answer->text);
  if (answer->status == 200 && j && j->is_object()) {
    auto data = j->find("data");
    if (data != j->end() && data->is_object()) {
      auto link = data->find("link");
      if (link != data->end() && link->is_string()) {
        Upload up{link->get<std::string>(), {}};
        auto code = data->find("deletehash");
        // A missing or malformed delete code does not fail the upload: the link is still returned,
        // only with delete_ left unset.
        if (code != data->end() && code->is_string() && is_delete_code(code->get<std::string>()))
          up.delete_ = code->get<std::string>();
        return up;
      }
    }
  }
  // Also reached by a 200 answer that holds no usable link, which error_for_status then makes
  // Rejected.
  const std::string text = data_error(j).value_or(excerpt(answer->text));
  // A refused client ID would be refused again, so this is NeedsSetup, which run_job does not
  // retry.
  if (answer->status == 401 || answer->status == 403)
    return std::unexpected(failure(Kind::NeedsSetup, fmt::format("Imgur said {}. The screenshot was saved.", text)));
  return std::unexpected(error_for_status(answer->status, text));
}

Tried<Upload> catbox(const http::Client& client, const Job& job) {
  std::vector<Field> fields{{"reqtype", "fileupload"}};
  const std::string hash = trimmed(job.settings.catbox_userhash);
  // The user hash is optional. When present it goes into the form itself, and so the credential
  // flag passed to post follows whether it is empty.
  if (!hash.empty()) fields.emplace_back("userhash", hash);
  auto answer =
      post(client, catbox_url(), {}, fields, "fileToUpload", job, !hash.empty(), upload_secrets(job.settings));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return link_from_text(*answer);
}

Tried<Upload> custom(const http::Client& client, const Job& job) {
  const Settings& s = job.settings;
  const std::string url = trimmed(s.custom_url);
  if (url.empty()) return std::unexpected(failure(Kind::NeedsSetup, "Add your upload URL. The screenshot was saved."));
  std::vector<http::Header> headers;
  if (const std::string header = trimmed(s.custom_header); !header.empty()) {
    // Splitting at the first colon leaves later colons in the value. A header without a colon gets
    // an empty name and is turned away below, so colon + 1 is used only when a colon was found.
    const size_t colon = header.find(':');
    std::string name = colon == std::string::npos ? std::string() : trimmed(std::string_view(header).substr(0, colon));
    if (name.empty())
      return std::unexpected(
          failure(Kind::NeedsSetup, "Add the header's name, such as Authorization. The screenshot was saved."));
    headers.push_back({std::move(name), trimmed(std::string_view(header).substr(colon + 1))});
  }
  std::string field = trimmed(s.custom_field);
  if (field.empty()) field = "file";
  auto answer = post(client, url, headers, {}, field, job, false, upload_secrets(s));
  if (!answer) return std::unexpected(std::move(answer.error()));

  const std::string path = trimmed(s.custom_link_path);
  // Without a link path the whole body is taken as the link; with one, the body must be JSON and
  // the status is checked first.
  if (path.empty()) return link_from_text(*answer);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(error_for_status(answer->status, excerpt(answer->text)));
  const std::optional<json> j = parse_json(answer->text);
  if (!j)
    return std::unexpected(
        failure(Kind::Rejected, fmt::format("the response was not JSON: {}", excerpt(answer->text))));
  // Walks the path key by key: "data.link" looks up "data" in the root and then "link" inside it.
  // Only objects are entered, so a path cannot index an array. The pointer leads into j, which
  // must outlive it.
  const json* at = &*j;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const json* next = nullptr;
    if (at->is_object())
      if (auto it = at->find(key); it != at->end()) next = &*it;
    if (!next) {
      // A missing key ends the walk with null, which the check below reports in the same way as a
      // value that is not a string.
      at = nullptr;
      break;
    }
    at = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!at || !at->is_string())
    return std::unexpected(
        failure(Kind::Rejected, fmt::format("no link at \"{}\" in the response: {}", path, excerpt(answer->text))));
  return Upload{at->get<std::string>(), {}};
}

// The blocking job channel: FIFO, sends fail once the worker is gone.
struct Jobs {
  // The mutex guards queue and receiving. ready wakes the worker when a job arrives; taken wakes
  // the callers of wait_for_room when one leaves or receiving stops.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> queue;
  bool receiving = true;

  // False means the job was not queued and will not run, so the caller has to give back the count
  // it took in WAITING.
  bool send(Job job) {
    {
      std::lock_guard lock(mutex);
      if (!receiving) return false;
      queue.push_back(std::move(job));
    }
    ready.notify_one();
    return true;
  }
  Job receive() {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping and after each wake-up, so a job queued earlier is
    // not missed and a wake-up without cause does no harm.
    ready.wait(lock, [&] { return !queue.empty(); });
    Job job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    // All waiters are woken because each may wait for a different queue length.
    taken.notify_all();
    return job;
  }
  // Receiving is turned off under the lock, so later sends fail. Threads in wait_for_room are
  // woken too, or they would wait for a worker that takes nothing more.
  void stop_receiving() {
    {
      std::lock_guard lock(mutex);
      receiving = false;
      queue.clear();
    }
    taken.notify_all();
  }
  // The job being uploaded has already left the queue and does not count. An ahead of 1 waits
  // until the queue is empty. It must be at least 1: with 0 the size test can never hold, and only
  // a stop would end the wait.
  void wait_for_room(size_t ahead) {
    std::unique_lock lock(mutex);
    taken.wait(lock, [&] { return !receiving || queue.size() < ahead; });
  }
  std::condition_variable taken;
};

struct Queue {
  // Shared with the worker thread, so the channel lives as long as either of them holds it.
  std::shared_ptr<Jobs> jobs;
  base::Sender<toast_kind::Toast> toasts;
};

// Never destroyed: the worker and the delivery threads use it while the
// process exits.
std::mutex& queue_mutex = *new std::mutex;
std::optional<Queue>& QUEUE = *new std::optional<Queue>;

// Null before start. The pointer is used after the lock is released, which relies on QUEUE staying
// set: apart from the testing hook, nothing resets it.
const Queue* queue() {
  std::lock_guard lock(queue_mutex);
  return QUEUE ? &*QUEUE : nullptr;
}

// The "upload" thread: one job at a time, until the process ends.
void run_queue(std::shared_ptr<Jobs> jobs, base::Sender<toast_kind::Toast> toasts) {
  // The loop below has no exit, so this acts when an exception unwinds the function. Later sends
  // then fail and are reported, instead of piling up in a queue nobody reads.
  struct Gone {
    Jobs& jobs;
    ~Gone() { jobs.stop_receiving(); }
  } gone{*jobs};
  // Declared before the worker because the attempt callback keeps a reference to it.
  const http::Client client = upload_client();
  const Worker worker{
      [&client](const Job& job) { return attempt(client, job); },
      [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
      [](const std::string& text) { return notify::copy_text(text); },
      [toasts](toast_kind::Toast t) { toasts.send(std::move(t)); },
  };
  for (;;) run_job(jobs->receive(), worker);
}

// WAITING goes down by one (never below zero); returns the value it had.
uint64_t finish_one() {
  // A plain subtraction at zero would wrap round to the largest 64-bit value. When another thread
  // changes the count in between, the failed exchange loads the new value into before and the loop
  // tries again.
  uint64_t before = WAITING.load();
  while (before > 0 && !WAITING.compare_exchange_weak(before, before - 1)) {
  }
  return before;
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::NeedsSetup: return "NeedsSetup";
    case Kind::Retryable: return "Retryable";
    case Kind::NoAnswer: return "NoAnswer";
    case Kind::Rejected: return "Rejected";
  }
  return "?";
}

std::string imgur_url() { return env_or("QUARLOX_IMGUR_URL", "https://api.imgur.com/3/image"); }
std::string catbox_url() { return env_or("QUARLOX_CATBOX_URL", "https://catbox.moe/user/api.php"); }

// One request may take 120 seconds, and the body limit is 10 MiB (10 x 1024 x 1024 bytes).
http::Client upload_client() {
  http::Client c;
  c.timeout = std::chrono::seconds(120);
  c.max_redirects = 10;
  c.body_limit = 10'485'760;
  return c;
}

// Keeps the upload's timeout and body limit but allows no redirects.
http::Client take_down_client() {
  http::Client c = upload_client();
  c.max_redirects = 0;
  return c;
}

// Trimmed before it is cut, so that leading blanks do not use up the 200 characters.
std::string excerpt(std::string_view text) { return base::outside_text(first_chars(base::trim(text), 200)); }

// The boundary must not occur inside any part, or the receiver would split the body there. A clock
// before the epoch counts as 0; nanos of 255 ends the first try in "ff".
std::string boundary_for(const std::vector<std::string_view>& parts, int64_t nanos) {
  std::string b = fmt::format("----quarlox{:x}", nanos < 0 ? 0 : nanos);
  // Each round adds 16 characters that are fixed only by the round number, so
  // a body cannot keep matching for long.
  for (uint64_t round = 1;; ++round) {
    bool clash = false;
    for (std::string_view p : parts)
      if (p.find(b) != std::string_view::npos) clash = true;
    if (!clash) return b;
    // The product wraps modulo 2^64 and is padded to 16 digits. Round 1 appends 9e3779b97f4a7c15;
    // since b only grows, each round tests a longer text.
    b += fmt::format("{:016x}", round * 0x9E3779B97F4A7C15ull);
  }
}

std::string multipart_body(std::string_view boundary, const std::vector<Field>& fields, std::string_view file_field,
                           const Job& job) {
  // Only an estimate for one reservation, so that appending the picture need not move the body
  // again. The job's name counts three times because quoting can turn one byte into three, as in
  // "%0D".
  size_t size = job.png.size() + 512;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 3 * boundary.size();
  std::string body;
  body.reserve(size + 3 * boundary.size() + file_field.size() + job.name.size() * 3);
  // Values go in unquoted and unchanged, so the boundary must already have been checked against
  // them, as post does.
  for (const auto& [name, value] : fields)
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary,
                        quoted_name(name, false), value);
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: image/png\r\n\r\n",
      boundary, quoted_name(file_field, false), quoted_name(job.name, true));
  body += job.png;
  // The two dashes after the last boundary mark the end of the whole body.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

Tried<Answer> post(const http::Client& client, std::string_view url, const std::vector<http::Header>& headers,
                   const std::vector<Field>& fields, std::string_view file_field, const Job& job,
                   bool credential_fields, const std::vector<std::string>& secrets) {
  // Everything of variable content that goes into the body is listed here for boundary_for. The
  // views point into job, fields and file_field, which outlive this call.
  std::vector<std::string_view> parts{job.png, job.name, file_field};
  for (const auto& [name, value] : fields) {
    parts.push_back(name);
    parts.push_back(value);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string boundary = boundary_for(parts, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  http::Request r;
  r.method = "POST";
  r.url = std::string(url);
  r.headers = headers;
  r.content_type = "multipart/form-data; boundary=" + boundary;
  r.body = multipart_body(boundary, fields, file_field, job);
  r.credential_in_body = credential_fields;
  auto answer = http::send(client, std::move(r));
  if (!answer) {
    http::Error& e = answer.error();
    // Only Unreachable becomes Retryable. After NoAnswer or BodyUnreadable the host may already
    // hold the picture, and sending it again could put it online twice, so the message asks the
    // user to check.
    switch (e.kind) {
      case http::Failure::Unbuildable:
        return std::unexpected(
            failure(Kind::NeedsSetup,
                    fmt::format("Check the upload URL and header ({}). The screenshot was saved.", e.message)));
      case http::Failure::Unreachable: return std::unexpected(failure(Kind::Retryable, std::move(e.message)));
      case http::Failure::NoAnswer:
      case http::Failure::BodyUnreadable: return std::unexpected(failure(Kind::NoAnswer, no_answer(e.message)));
    }
  }
  // The host did answer, but nothing in the text can be read, so the upload may have worked. It is
  // treated like a missing answer and not retried.
  if (!base::is_utf8(answer->body))
    return std::unexpected(failure(Kind::NoAnswer, no_answer("the answer is not UTF-8 text")));
  // Before any of it is read, cut or quoted: a host may echo what it was sent.
  return Answer{answer->status, masked(std::move(answer->body), secrets)};
}

// The order matters: 503 is caught first and retried, while 500 or 502 falls to the second test
// and is not, as the upload may have gone through. Anything else, a 2xx without a usable link
// included, is Rejected.
UploadFailure error_for_status(uint16_t status, std::string_view text) {
  if (status == 408 || status == 429 || status == 503)
    return failure(Kind::Retryable, fmt::format("the host answered {}: {}", status, text));
  if (status >= 500 && status <= 599)
    return failure(Kind::NoAnswer, no_answer(fmt::format("it answered {}: {}", status, text)));
  return failure(Kind::Rejected, fmt::format("the host answered {}: {}", status, text));
}

// Runs one upload without retrying. Any host that is neither Imgur nor Catbox is handled by
// custom.
Tried<Upload> attempt(const http::Client& client, const Job& job) {
  Tried<Upload> got = job.settings.host == HostKind::Imgur    ? imgur(client, job)
                      : job.settings.host == HostKind::Catbox ? catbox(client, job)
                                                              : custom(client, job);
  // Whatever the host's words became on their way (decoded, redirected to),
  // no secret of the request is in them.
  const std::vector<std::string> secrets = upload_secrets(job.settings);
  // Masked a second time because messages also carry the HTTP layer's own words and decoded JSON
  // strings, which the masking in post did not see in this form.
  if (!got) {
    got.error().message = masked(std::move(got.error().message), secrets);
    return got;
  }
  // The answer was masked as it came (and its decoded link is here): a link
  // with the mark in it held a secret.
  got->link = masked(std::move(got->link), secrets);
  // A link with a part masked no longer leads anywhere, so the upload fails here and the altered
  // link is not recorded or copied.
  if (got->link.find(SECRET_MARK) != std::string::npos)
    return std::unexpected(failure(Kind::Rejected, fmt::format("the host's link holds a secret it was sent: {}",
                                                               base::outside_text(first_chars(got->link, 200)))));
  // A link holding format characters or separators reads otherwise than it
  // leads (a right-to-left override turns ".../exe.png" around).
  if (got->link.size() > 2048 || !platform::is_web_link(got->link) || base::has_format_or_separator(got->link))
    return std::unexpected(
        failure(Kind::Rejected, fmt::format("the host answered with something that is not an https link: {}",
                                            base::outside_text(first_chars(base::trim(got->link), 200)))));
  // A link that gets here has at most 2048 bytes and passed is_web_link, so run_job records and
  // copies it without further checks.
  return got;
}

namespace {
// Kept apart from take_down_once so that one masking step there covers every error return in here.
Tried<void> take_down_unmasked(const http::Client& client, std::string_view code, const Settings& settings,
                               const std::vector<std::string>& secrets);
}  // namespace

Tried<void> take_down_once(const http::Client& client, std::string_view code, const Settings& settings) {
  // The delete code is masked along with the client ID, since it is part of the request's address
  // and an error message may quote that.
  const std::vector<std::string> secrets = secrets_in({settings.imgur_client_id, code});
  Tried<void> done = take_down_unmasked(client, code, settings, secrets);
  if (!done) done.error().message = masked(std::move(done.error().message), secrets);
  return done;
}

namespace {
Tried<void> take_down_unmasked(const http::Client& client, std::string_view code, const Settings& settings,
                               const std::vector<std::string>& secrets) {
  const std::string id = trimmed(settings.imgur_client_id);
  // Both this check and the next return before any request is made.
  if (id.empty())
    return std::unexpected(
        failure(Kind::NeedsSetup, "Add your Imgur client ID in Settings, under the Imgur host, to delete an upload."));
  if (!is_delete_code(code))
    return std::unexpected(failure(Kind::Rejected, "that upload's delete code is not one Imgur would have given"));
  // Trailing slashes are removed so that exactly one stands between the address and the code.
  std::string url = imgur_url();
  while (url.ends_with('/')) url.pop_back();
  http::Request r;
  r.method = "DELETE";
  r.url = fmt::format("{}/{}", url, code);
  r.headers = {{"Authorization", "Client-ID " + id}};
  auto answer = http::send(client, std::move(r));
  if (!answer) {
    // Unlike in post, a missing answer is Retryable here: asking again to delete does not create a
    // second upload. Nothing in take_down retries by itself, though; the user is told it is still
    // up.
    if (answer.error().kind == http::Failure::Unbuildable)
      return std::unexpected(failure(Kind::NeedsSetup, "Check the Imgur address in Settings. Nothing was deleted."));
    return std::unexpected(failure(Kind::Retryable, std::move(answer.error().message)));
  }
  if (!base::is_utf8(answer->body)) return std::unexpected(failure(Kind::Retryable, "the answer is not UTF-8 text"));
  answer->body = masked(std::move(answer->body), secrets);
  const std::optional<json> j = parse_json(answer->body);
  if (answer->status >= 200 && answer->status <= 299) {
    // A 2xx status alone is not enough: "success" must be the boolean true. The string "true" or
    // the number 1 leads to Rejected.
    if (j && j->is_object())
      if (auto ok = j->find("success"); ok != j->end() && ok->is_boolean() && ok->get<bool>()) return {};
    return std::unexpected(
        failure(Kind::Rejected, fmt::format("Imgur did not say it was deleted: {}", excerpt(answer->body))));
  }
  const std::string text = data_error(j).value_or(excerpt(answer->body));
  // Only a refused client ID is NeedsSetup here, which take_down shows as a setup toast; the
  // statuses below become StillUp.
  if (answer->status == 401 || answer->status == 403)
    return std::unexpected(
        failure(Kind::NeedsSetup,
                fmt::format("Imgur said {}. Add your Imgur client ID in Settings to delete an upload.", text)));
  if (answer->status == 404)
    return std::unexpected(failure(Kind::Rejected,
                                   "Imgur has no upload with that delete code. If it was deleted some other way, the "
                                   "link kept here is out of date."));
  return std::unexpected(failure(Kind::Rejected, fmt::format("Imgur answered {}: {}", answer->status, text)));
}
}  // namespace

// Does nothing before start has set the queue.
void send_toast(toast_kind::Toast t) {
  if (const Queue* q = queue()) q->toasts.send(std::move(t));
}

// Runs the request on the calling thread and blocks until it ends. Each outcome makes one call to
// history for the capture and sends one toast.
void take_down(std::string code, Settings settings, uint64_t capture) {
  const http::Client client = take_down_client();
  auto done = take_down_once(client, code, settings);
  if (done) {
    paths::log(fmt::format("the upload for capture {} was taken down", capture));
    // Called only after the host confirmed the deletion. The two failure paths call
    // take_down_ended instead.
    history::link_gone(capture);
    send_toast(toast_kind::Toast::plain(toast_kind::Kind::TakenDown));
    return;
  }
  const UploadFailure& f = done.error();
  if (f.kind == Kind::NeedsSetup) {
    paths::log(fmt::format("cannot take an upload down: {}", f.message));
    history::take_down_ended(capture);
    send_toast(toast_kind::Toast::with_detail(toast_kind::Kind::UploadNotSetUp, f.message));
  } else {
    paths::log(fmt::format("could not take the upload down: {}", f.message));
    history::take_down_ended(capture);
    send_toast(toast_kind::Toast::with_detail(toast_kind::Kind::StillUp, f.message));
  }
}

void start() {
  auto jobs = std::make_shared<Jobs>();
  // The receiving end is tied to qApp, so the application object must exist before start is
  // called.
  base::Sender<toast_kind::Toast> toasts =
      base::channel<toast_kind::Toast>(qApp, [](toast_kind::Toast t) { notify::show_toast(std::move(t)); });
  // Copied first because the original is moved into QUEUE below, while the worker needs a sender
  // of its own.
  base::Sender<toast_kind::Toast> worker_toasts = toasts;
  {
    std::lock_guard lock(queue_mutex);
    // A second call leaves the running queue alone and starts no second worker; the channel just
    // made is dropped.
    if (QUEUE) return;
    QUEUE = Queue{jobs, std::move(toasts)};
  }
  auto started = base::spawn_detached(
      "upload", [jobs, worker_toasts]() mutable { run_queue(std::move(jobs), std::move(worker_toasts)); });
  // QUEUE stays set even though no thread runs. With receiving off, hand_over sees its send fail
  // and shows the user a failed upload, where otherwise jobs would wait forever.
  if (!started) {
    jobs->stop_receiving();
    paths::log(fmt::format("could not start the upload queue: {}", started.error()));
  }
}

// A true result raised WAITING and must be matched by one hand_over or one count_out, or the count
// stays too high. False means that nothing was counted.
bool count_in(std::string_view name) {
  const Queue* q = queue();
  if (!q) return false;
  // fetch_add returns the old value, so 1 is added to include this upload: with two waiting, the
  // toast says 3.
  const uint64_t n = WAITING.fetch_add(1) + 1;
  paths::log(fmt::format("queued upload {} ({} in the queue)", base::outside_text(name), n));
  q->toasts.send(toast_kind::Toast::uploading(n));
  return true;
}

void hand_over(Job job) {
  const Queue* q = queue();
  if (!q) return;
  // Name and capture are copied before the job is moved away, as the failure path still needs
  // them.
  const std::string name = job.name;
  const std::optional<uint64_t> capture = job.capture;
  if (!q->jobs->send(std::move(job))) {
    // No run_job will follow for this job, so the count from count_in is given back here.
    finish_one();
    paths::log(fmt::format("the upload queue is not running, so {} was not uploaded", base::outside_text(name)));
    if (capture) history::upload_ended(*capture);
    q->toasts.send(
        toast_kind::Toast::with_detail(toast_kind::Kind::UploadFailed, "The upload queue stopped, restart Quarlox"));
  }
}

namespace testing {
void set_queue_aside(bool aside) {
  static std::optional<Queue>& aside_queue = *new std::optional<Queue>;
  std::lock_guard lock(queue_mutex);
  if (aside) {
    // Calling this twice with true keeps the queue put aside the first time, because the second
    // call finds QUEUE empty.
    if (QUEUE) aside_queue = std::move(QUEUE);
    // A moved-from optional still counts as holding a value, so without the reset queue() would go
    // on returning it.
    QUEUE.reset();
  } else if (aside_queue) {
    QUEUE = std::move(aside_queue);
    aside_queue.reset();
  }
}
}  // namespace testing

// For a caller that counted an upload in but has no job to hand over after all.
void count_out() { finish_one(); }

// Without a queue the job is dropped, with no log line and no toast.
void enqueue(Job job) {
  if (count_in(job.name)) hand_over(std::move(job));
}

// Returns at once when there is no queue. Otherwise it blocks the calling thread until the worker
// has taken enough jobs.
void wait_for_room(size_t ahead) {
  if (const Queue* q = queue()) q->jobs->wait_for_room(ahead);
}

void run_job(Job job, const Worker& w) {
  Tried<Upload> result = w.attempt(job);
  // At most four attempts: the first and three more, which use RETRY_WAITS[0] to RETRY_WAITS[2]. A
  // result of any kind other than Retryable ends the loop at once.
  for (int tried = 1; !result && result.error().kind == Kind::Retryable && tried < 4; ++tried) {
    paths::log(fmt::format("upload will retry: {}", result.error().message));
    w.sleep(RETRY_WAITS[tried - 1]);
    result = w.attempt(job);
  }
  // The job leaves the count once, whatever its result and however many attempts it took. With 3
  // counted before, more is 2: the uploads still waiting.
  const uint64_t before = finish_one();
  const uint64_t more = before > 0 ? before - 1 : 0;

  if (!result) {
    const UploadFailure& f = result.error();
    if (job.capture) history::upload_ended(*job.capture);
    if (f.kind == Kind::NeedsSetup) {
      paths::log(fmt::format("upload needs setup: {}", f.message));
      w.toast(toast_kind::Toast::with_detail(toast_kind::Kind::UploadNotSetUp, f.message));
    } else {
      paths::log(fmt::format("upload failed: {}", f.message));
      w.toast(toast_kind::Toast::with_detail(toast_kind::Kind::UploadFailed, f.message));
    }
    return;
  }
  Upload& up = *result;
  if (job.capture) history::record_link(*job.capture, up.link, up.delete_);
  paths::log(fmt::format("uploaded {} {}", base::outside_text(job.name), base::outside_text(up.link)));
  bool copied = false;
  // The ticket must be greater than the newest local capture. With a ticket of 5 and a newest
  // capture of 5 or more, the link is not copied and the toast says Uploaded, not LinkCopied.
  if (job.ticket > NEWEST_LOCAL_CAPTURE.load(std::memory_order_acquire)) {
    if (auto c = w.copy(up.link); c) copied = true;
    else paths::log(fmt::format("could not copy the link: {:#}", c.error()));
  }
  // The link is moved only here, after history, the log and the copy have used it. A failed copy
  // still counts as a finished upload.
  w.toast(copied ? toast_kind::Toast::link_copied(more, std::move(up.link))
                 : toast_kind::Toast::uploaded(more, std::move(up.link)));
}

}  // namespace upload
