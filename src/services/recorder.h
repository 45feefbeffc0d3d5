// The settings page's key recorder: what a key press in the main window
// records (the physical key through the hotkey's code table, the modifiers
// through the registry's masks), how a combination is judged, the catcher
// that takes the window's keys while a recording runs, and the check against
// the desktop's own screenshot keys, answered without waiting.
#pragma once
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class QKeyEvent;
class QWidget;

namespace recorder {

// One key combination seen by the recorder.
struct KeyPress {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::optional<std::string> code;  // W3C `code` name of the key, none when it has none
  // The window never got it: another program's grab took it (taken).
  bool held_elsewhere = false;

  // The hotkey text: the held modifiers in the order ctrl, alt, shift,
  // super, then the key's code, joined by "+".
  std::string spec() const;
  bool any_modifier() const { return ctrl || alt || shift || super; }
  bool operator==(const KeyPress&) const = default;
};

// Finishes a recording with the combination the page holds.
struct Finish {
  bool operator==(const Finish&) const = default;
};

// An item of the recorder's channel to the settings page.
using Recorded = std::variant<KeyPress, Finish>;

inline constexpr std::string_view NO_CODE_HINT = "That key can't be used. Try another.";
inline constexpr std::string_view MODIFIER_HINT =
    "Hold Ctrl, Alt, Shift or Super with that key. Only F1 to F24 and Print work alone.";

// What a recorded combination comes to: a hint while recording goes on, the
// end of the recording without a change, or a hotkey text to take.
struct Hint {
  std::string_view text;
  bool operator==(const Hint&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Take {
  std::string spec;
  bool operator==(const Take&) const = default;
};
using Verdict = std::variant<Hint, Cancel, Take>;
Verdict judge(const KeyPress& press);

// The key of an event: X keycode `scan_code` (evdev + 8) through the hotkey's
// code table; a synthetic event without one (scan code 0) falls back to the
// Qt key. None when the key has no code.
std::optional<std::string> code_of(uint32_t scan_code, int qt_key);
// Modifier and lock keys, which the recorder ignores when pressed alone.
bool is_modifier_key(uint32_t scan_code, int qt_key);
// The desktop's own screenshot keys, asked off the UI thread. `takes` answers
// at once with the last answer for that text (false before the first) and,
// when there is none or it is 2 s old, starts a background look that calls
// `refreshed` on the UI thread once its answer is in.
class SystemCheck {
 public:
  using Checker = std::function<bool(const std::string& hotkey)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  SystemCheck(QObject* context, std::function<void()> refreshed, Checker checker = {}, Clock clock = {});
  bool takes(const std::string& hotkey);
  bool looking() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace recorder
