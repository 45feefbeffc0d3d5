// What the settings page's key recorder hands over, and the hotkey text of a
// recorded combination.
#pragma once
#include <optional>
#include <string>
#include <variant>

namespace recorder {

// One key combination seen by the recorder.
struct KeyPress {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::optional<std::string> code;  // W3C `code` name of the key, none when it has none

  // The hotkey text: the held modifiers in the order ctrl, alt, shift,
  // super, then the key's code, joined by "+".
  std::string spec() const;
  bool operator==(const KeyPress&) const = default;
};

// Finishes a recording with the combination the page holds.
struct Finish {
  bool operator==(const Finish&) const = default;
};

// An item of the recorder's channel to the settings page.
using Recorded = std::variant<KeyPress, Finish>;

}  // namespace recorder
