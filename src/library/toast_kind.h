// What a toast says: its kind and the kind's payload. The uploads, the
// capture and the update all send toasts, so the message type stands below
// them; the card that shows it is in cards/toast.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace toast_kind {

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
  // The drawing was saved, but not all its words could be painted; the
  // detail says what was lost. First line "Saved, but not all the words",
  // the detail below it, hides after 10 s, a click hides it.
  WordsLost,
};

const char* kind_name(Kind kind);

// One toast: its kind and the kind's payload. Unused payload fields stay empty.
struct Toast {
  Kind kind = Kind::Updated;
  uint64_t count = 0;  // waiting (Uploading), more (LinkCopied, Uploaded), position (Pasting), count (AllPasted)
  uint64_t total = 0;  // total (Pasting)
  std::string text;    // link, detail or version

  static Toast uploading(uint64_t waiting) { return {Kind::Uploading, waiting, 0, {}}; }
  static Toast link_copied(uint64_t more, std::string link) { return {Kind::LinkCopied, more, 0, std::move(link)}; }
  static Toast uploaded(uint64_t more, std::string link) { return {Kind::Uploaded, more, 0, std::move(link)}; }
  static Toast with_detail(Kind kind, std::string detail) { return {kind, 0, 0, std::move(detail)}; }
  static Toast plain(Kind kind) { return {kind, 0, 0, {}}; }
  static Toast pasting(uint64_t position, uint64_t total) { return {Kind::Pasting, position, total, {}}; }
  static Toast all_pasted(uint64_t count) { return {Kind::AllPasted, count, 0, {}}; }
};

}  // namespace toast_kind
