// The hotkey's text form: parsing "ctrl+alt+KeyW", the physical key codes,
// and the shortcut in words. Settings, the desktop helpers and the registered
// hotkey all read it, so it stands on its own below them (namespace hotkey,
// as the rest of the app names it).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hotkey {

inline constexpr std::string_view DEFAULT = "ctrl+alt+KeyW";

enum Modifier : uint8_t { CTRL = 1, ALT = 2, SHIFT = 4, SUPER = 8 };

// A parsed hotkey: modifier bits and one physical key, named by its W3C
// `code` and known by its evdev code.
struct Hotkey {
  uint8_t modifiers = 0;
  std::string code;
  uint16_t evdev = 0;
  bool operator==(const Hotkey&) const = default;
};

// "ctrl+alt+KeyW": modifier words (ctrl/control, alt/option, shift,
// super/cmd/command/meta, ASCII case ignored) then exactly one W3C key code
// (exact case). The error's message is the parser's own text.
base::Result<Hotkey> parse(std::string_view text);
// The evdev code of a W3C `code` name, none for a name the registry does not know.
std::optional<uint16_t> evdev_code(std::string_view code);
// The W3C `code` name of an evdev code, none for a key the registry does not know.
std::optional<std::string_view> code_name(uint16_t evdev);

// The shortcut in words: "Ctrl + Alt + W".
std::string pretty(std::string_view text);
// One key in words: "W", "Page Up", "Num 5".
std::string key_label(std::string_view code);

}  // namespace hotkey
