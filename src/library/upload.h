// The upload queue and the image host protocols: one "upload" worker takes
// jobs in order, tries each up to four times against Imgur, Catbox or the
// user's own host, records the link, puts it on the clipboard unless a newer
// capture took the clipboard since, and reports by toasts. Imgur uploads can
// be taken down again by their delete code.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/settings.h"
#include "base/error.h"
#include "library/toast_kind.h"
#include "library/http.h"

namespace upload {

// One upload request, moved whole into the queue.
struct Job {
  std::optional<uint64_t> capture;  // the history entry it belongs to, if any
  std::string png;                  // the bytes sent
  std::string name;                 // the file name sent with them (and logged)
  settings::Settings settings;      // the copy taken when the job was made
  uint64_t ticket = 0;              // clipboard ticket from NEXT_CAPTURE
};

// Why an attempt failed.
struct UploadFailure {
  enum class Kind : uint8_t {
    NeedsSetup,  // the settings are incomplete or unusable
    Retryable,   // a passing problem: nothing reached the host, or it said "later"
    NoAnswer,    // the request may have arrived, but no usable answer came back
    Rejected,    // the host answered, but not with a link
  };
  Kind kind = Kind::Rejected;
  std::string message;
  bool operator==(const UploadFailure&) const = default;
};
const char* kind_name(UploadFailure::Kind kind);

template <class T>
using Tried = std::expected<T, UploadFailure>;

// A successful upload.
struct Upload {
  std::string link;
  std::optional<std::string> delete_;  // Imgur's delete code
  bool operator==(const Upload&) const = default;
};

// An answer that arrived, whatever its status.
struct Answer {
  uint16_t status = 0;
  std::string text;
};

using Field = std::pair<std::string, std::string>;

// Jobs queued and not yet finished, the running one included.
inline std::atomic<uint64_t> WAITING{0};
// Tickets for captures and jobs, handed out by fetch_add(1).
inline std::atomic<uint64_t> NEXT_CAPTURE{1};
// The highest ticket of a capture whose picture was put on the clipboard.
inline std::atomic<uint64_t> NEWEST_LOCAL_CAPTURE{0};

// The host endpoints: https by default, replaceable through QUARLOX_IMGUR_URL
// and QUARLOX_CATBOX_URL (full endpoint addresses) for loopback tests.
std::string imgur_url();
std::string catbox_url();

// Upload client: 120 s for the whole exchange, up to 10 redirects, answers up
// to 10 MiB. The take-down client is the same but follows no redirect.
http::Client upload_client();
http::Client take_down_client();

// The multipart boundary for a body made of `parts`: "----quarlox" and the
// clock in hexadecimal nanoseconds, lengthened until it occurs in none of them.
std::string boundary_for(const std::vector<std::string_view>& parts, int64_t nanos);
// The multipart/form-data body: the fields in order, then the file part.
std::string multipart_body(std::string_view boundary, const std::vector<Field>& fields, std::string_view file_field,
                           const Job& job);

// One POST of the job's PNG; never retries.
// `credential_fields` tells that a field holds a credential (no 307/308 to
// another origin may repeat the body). Each of `secrets` in the answer's text
// is replaced with "•••".
Tried<Answer> post(const http::Client& client, std::string_view url, const std::vector<http::Header>& headers,
                   const std::vector<Field>& fields, std::string_view file_field, const Job& job,
                   bool credential_fields = false, const std::vector<std::string>& secrets = {});

// `text` with every occurrence of each secret replaced with "•••", the
// secrets in the order given. An occurrence is the secret in any letter
// case, and with any of its characters JSON-escaped ("\/", "\u002F"),
// percent-encoded ("%2F") or, for a space, form-encoded ("+"): the forms in
// which a host may echo what it was sent.
std::string masked(std::string text, const std::vector<std::string>& secrets);

// The failure for an answer status that gave no link.
UploadFailure error_for_status(uint16_t status, std::string_view text);

// The answer trimmed and cut to 200 characters, for messages.
std::string excerpt(std::string_view text);

// One try of the job against the host its settings name, checks included.
Tried<Upload> attempt(const http::Client& client, const Job& job);

// Deletes an Imgur upload by its delete code.
Tried<void> take_down_once(const http::Client& client, std::string_view code, const settings::Settings& settings);
// The body of one "upload-delete" thread: take-down, log, history, toast.
void take_down(std::string code, settings::Settings settings, uint64_t capture);

// Sets up the queue once: the "upload" worker and the toast task.
void start();
// Queues a job from any thread; dropped when the queue was never started.
// The same as count_in with the job's name, then hand_over.
void enqueue(Job job);
// The first half of enqueue, for a job whose bytes are read later: counts it
// in WAITING, logs "queued upload" and shows its Uploading toast. False, and
// nothing counted, when the queue was never started.
bool count_in(std::string_view name);
// The second half: gives the worker a job that count_in counted.
void hand_over(Job job);
// A job that count_in counted and that will not come after all.
void count_out();
// Blocks while `ahead` or more jobs wait for the worker; returns at once when
// no queue runs or its worker is gone.
void wait_for_room(size_t ahead);

// The largest capture file sent: Catbox's limit, the largest of the hosts'.
inline constexpr size_t FILE_LIMIT = 200ull << 20;

// What the worker does with one job, with its outside effects injectable.
struct Worker {
  std::function<Tried<Upload>(const Job&)> attempt;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<base::Status(const std::string&)> copy;
  std::function<void(toast_kind::Toast)> toast;
};
// The waits after a Retryable failure of attempts 1, 2 and 3.
inline constexpr std::chrono::seconds RETRY_WAITS[3] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                        std::chrono::seconds(8)};
// Runs every attempt of one job and reports its outcome.
void run_job(Job job, const Worker& worker);

// Sends a toast through the queue's toast channel; dropped without a queue.
void send_toast(toast_kind::Toast t);

namespace testing {
// Takes the running queue away (true) while a test needs none, and puts it
// back (false). Nothing may be queued or running meanwhile.
void set_queue_aside(bool aside);
}  // namespace testing

}  // namespace upload
