#include "cards/toast.h"

#include <fmt/format.h>

#include "services/paths.h"
#include "capture/overlay.h"

namespace toast {

std::string first_line(const Toast& t) {
  auto more = [&] { return t.count == 0 ? std::string() : fmt::format("  \u00b7  {} more uploading", t.count); };
  switch (t.kind) {
    case Kind::Uploading: return "Uploading";
    case Kind::LinkCopied: return "Link copied" + more();
    case Kind::Uploaded: return "Uploaded, click to copy" + more();
    case Kind::UploadFailed: return "Upload failed, the screenshot was saved";
    case Kind::UploadNotSetUp: return "Upload isn't set up, click to fix";
    case Kind::CaptureFailed: return "The screen could not be captured";
    case Kind::TakenDown: return "Deleted from Imgur";
    case Kind::StillUp: return "The upload is still up";
    case Kind::Pasting: return fmt::format("{} pastes image {} of {}", "Ctrl+V", t.count, t.total);
    case Kind::AllPasted: return fmt::format("All {} pasted", t.count);
    case Kind::PasteFailed: return "The images could not be copied";
    case Kind::UpdateReady: return fmt::format("Quarlox {} is ready", t.text);
    case Kind::Updating: return fmt::format("Updating to {}", t.text);
    case Kind::UpdateFailed: return "The update did not go in";
    case Kind::Updated: return "Updated to Quarlox " QUARLOX_VERSION;
    case Kind::Newest: return "Quarlox " QUARLOX_VERSION " is the newest";
    case Kind::CheckFailed: return "Could not check for updates";
    case Kind::NoScreenAccess: return "Quarlox can't see your screen yet";
  }
  return {};
}

std::string second_line(const Toast& t) {
  switch (t.kind) {
    case Kind::Uploading:
      return t.count <= 1 ? std::string("Your link will land on the clipboard") : fmt::format("{} in the queue", t.count);
    case Kind::LinkCopied:
    case Kind::Uploaded:
    case Kind::UploadFailed:
    case Kind::UploadNotSetUp:
    case Kind::StillUp:
    case Kind::UpdateFailed:
    case Kind::CheckFailed: return t.text;
    case Kind::CaptureFailed: return "Press your hotkey to try again";
    case Kind::TakenDown: return "The link no longer works. Your screenshot is still here.";
    case Kind::Pasting: return "Click here to stop after this one";
    case Kind::AllPasted: return "The last one stays on the clipboard";
    case Kind::PasteFailed: return "Their files could not be read, or the clipboard stayed busy";
    case Kind::UpdateReady: return "Click to update. It restarts in a few seconds.";
    case Kind::Updating: return "Quarlox restarts when it is done";
    case Kind::Updated: return "Everything is where you left it";
    case Kind::Newest: return "There is no update right now";
    case Kind::NoScreenAccess: return "Turn Quarlox on under Screen Recording, then reopen it";
  }
  return {};
}

ToastState& state() {
  static ToastState s;
  return s;
}

// The card itself is not built yet: start-up gets no window, and each toast is
// recorded in the log so that its sender can be checked.
void warm_up() { paths::log("the toast card is not built in this version, so toasts go to the log"); }

void present(Toast t) {
  ToastState& s = state();
  ++s.generation;
  s.showing = false;
  s.sinking = false;
  paths::log(fmt::format("toast {}: {} | {}", kind_name(t.kind), first_line(t), second_line(t)));
}

namespace {

// An Uploading or CaptureFailed toast never replaces an Uploaded or Pasting one.
bool protected_from(const Toast& incoming, const Toast& current) {
  const bool weak = incoming.kind == Kind::Uploading || incoming.kind == Kind::CaptureFailed;
  const bool strong = current.kind == Kind::Uploaded || current.kind == Kind::Pasting;
  return weak && strong;
}

}  // namespace

void show(Toast t) {
  // While a capture runs nothing is drawn: the toast is held for its end.
  if (overlay::session().active) {
    ToastState& s = state();
    if (s.held && protected_from(t, *s.held)) return;
    s.held = std::move(t);
    return;
  }
  present(std::move(t));
}

void sink(bool) {
  ToastState& s = state();
  ++s.generation;
  s.showing = false;
  s.sinking = false;
}

void hide() { sink(false); }

bool hide_for_capture() { return false; }

void withdraw() {}

void present_held() {
  auto& held = state().held;
  if (!held) return;
  Toast t = std::move(*held);
  held.reset();
  present(std::move(t));
}

}  // namespace toast
