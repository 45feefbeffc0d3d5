// The toast card: the app's one notification surface in a screen corner.
// Until the corner cards are built this module keeps the state and rules the
// rest of the app calls into, and records each toast in the log.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace toast {

enum class Kind : uint8_t {
  Uploading,
  LinkCopied,
  Uploaded,
  UploadFailed,
  UploadNotSetUp,
  CaptureFailed,
  TakenDown,
  StillUp,
  Pasting,
  AllPasted,
  PasteFailed,
  UpdateReady,
  Updating,
  UpdateFailed,
  Updated,
  Newest,
  CheckFailed,
  NoScreenAccess,
};

const char* kind_name(Kind kind);

// One toast: its kind and the kind's payload. Unused payload fields stay empty.
struct Toast {
  Kind kind = Kind::Updated;
  uint64_t count = 0;   // waiting (Uploading), more (LinkCopied, Uploaded), position (Pasting), count (AllPasted)
  uint64_t total = 0;   // total (Pasting)
  std::string text;     // link, detail or version

  static Toast uploading(uint64_t waiting) { return {Kind::Uploading, waiting, 0, {}}; }
  static Toast link_copied(uint64_t more, std::string link) { return {Kind::LinkCopied, more, 0, std::move(link)}; }
  static Toast uploaded(uint64_t more, std::string link) { return {Kind::Uploaded, more, 0, std::move(link)}; }
  static Toast with_detail(Kind kind, std::string detail) { return {kind, 0, 0, std::move(detail)}; }
  static Toast plain(Kind kind) { return {kind, 0, 0, {}}; }
  static Toast pasting(uint64_t position, uint64_t total) { return {Kind::Pasting, position, total, {}}; }
  static Toast all_pasted(uint64_t count) { return {Kind::AllPasted, count, 0, {}}; }
};

// The two lines the card shows for a toast.
std::string first_line(const Toast& t);
std::string second_line(const Toast& t);

struct ToastState {
  bool window = false;  // the toast window exists
  uint64_t generation = 0;
  std::optional<Toast> held;
  float offset = 0;
  bool showing = false;
  bool sinking = false;
};

ToastState& state();

void warm_up();
void show(Toast toast);
void present(Toast toast);
void sink(bool immediate);
void hide();
// Hides the card before the screens are captured; true when it was up.
bool hide_for_capture();
void withdraw();

}  // namespace toast
