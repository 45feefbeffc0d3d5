/*
 * Turns a toast's kind into its enumerator's name through a table indexed by the enum value, so
 * table and enum must keep the same order.
 */
#include "library/toast_kind.h"

namespace toast_kind {

const char* kind_name(Kind kind) {
  static const char* const names[] = {
      "Uploading", "LinkCopied", "Uploaded",    "UploadFailed",   "UploadNotSetUp", "CaptureFailed", "TakenDown",
      "StillUp",   "Pasting",    "AllPasted",   "PasteFailed",    "UpdateReady",    "Updating",      "UpdateFailed",
      "Updated",   "Newest",     "CheckFailed", "NoScreenAccess", "WordsLost"};
  return names[static_cast<size_t>(kind)];
}

}  // namespace toast_kind
