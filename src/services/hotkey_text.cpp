/*
 * Turns shortcut text into a modifier mask plus one physical key, and back into words for people.
 * A single table links key names to evdev codes and is scanned in either direction. `parse` is
 * strict: it cuts the text at each plus sign, reads every piece but the last as a modifier, looks
 * the last one up in the table and stops at the first fault. `pretty` cuts the text the same way
 * but checks nothing, so it can also show text that `parse` refuses.
 */
#include "services/hotkey_text.h"

#include <array>
#include <utility>
#include <vector>

#include "base/text.h"

namespace hotkey {

namespace {

// Both lookups return the first match, so a name or a code entered twice would hide its later row.
// Row order has no other meaning.
struct CodeName {
  std::string_view name;
  uint16_t evdev;
};

// W3C UI Events `code` names and the Linux evdev code of that physical key.
constexpr CodeName CODES[] = {
    {"Escape", 1},
    {"Digit1", 2},
    {"Digit2", 3},
    {"Digit3", 4},
    {"Digit4", 5},
    {"Digit5", 6},
    {"Digit6", 7},
    {"Digit7", 8},
    {"Digit8", 9},
    {"Digit9", 10},
    {"Digit0", 11},
    {"Minus", 12},
    {"Equal", 13},
    {"Backspace", 14},
    {"Tab", 15},
    {"KeyQ", 16},
    {"KeyW", 17},
    {"KeyE", 18},
    {"KeyR", 19},
    {"KeyT", 20},
    {"KeyY", 21},
    {"KeyU", 22},
    {"KeyI", 23},
    {"KeyO", 24},
    {"KeyP", 25},
    {"BracketLeft", 26},
    {"BracketRight", 27},
    {"Enter", 28},
    {"ControlLeft", 29},
    {"KeyA", 30},
    {"KeyS", 31},
    {"KeyD", 32},
    {"KeyF", 33},
    {"KeyG", 34},
    {"KeyH", 35},
    {"KeyJ", 36},
    {"KeyK", 37},
    {"KeyL", 38},
    {"Semicolon", 39},
    {"Quote", 40},
    {"Backquote", 41},
    {"ShiftLeft", 42},
    {"Backslash", 43},
    {"KeyZ", 44},
    {"KeyX", 45},
    {"KeyC", 46},
    {"KeyV", 47},
    {"KeyB", 48},
    {"KeyN", 49},
    {"KeyM", 50},
    {"Comma", 51},
    {"Period", 52},
    {"Slash", 53},
    {"ShiftRight", 54},
    {"NumpadMultiply", 55},
    {"AltLeft", 56},
    {"Space", 57},
    {"CapsLock", 58},
    {"F1", 59},
    {"F2", 60},
    {"F3", 61},
    {"F4", 62},
    {"F5", 63},
    {"F6", 64},
    {"F7", 65},
    {"F8", 66},
    {"F9", 67},
    {"F10", 68},
    {"NumLock", 69},
    {"ScrollLock", 70},
    {"Numpad7", 71},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"NumpadSubtract", 74},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"NumpadAdd", 78},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad0", 82},
    {"NumpadDecimal", 83},
    {"IntlBackslash", 86},
    {"F11", 87},
    {"F12", 88},
    {"IntlRo", 89},
    {"Convert", 92},
    {"KanaMode", 93},
    {"NonConvert", 94},
    {"NumpadEnter", 96},
    {"ControlRight", 97},
    {"NumpadDivide", 98},
    {"PrintScreen", 99},
    {"AltRight", 100},
    {"Home", 102},
    {"ArrowUp", 103},
    {"PageUp", 104},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"End", 107},
    {"ArrowDown", 108},
    {"PageDown", 109},
    {"Insert", 110},
    {"Delete", 111},
    {"AudioVolumeMute", 113},
    {"AudioVolumeDown", 114},
    {"AudioVolumeUp", 115},
    {"Power", 116},
    {"NumpadEqual", 117},
    {"Pause", 119},
    {"NumpadComma", 121},
    {"Lang1", 122},
    {"Lang2", 123},
    {"IntlYen", 124},
    {"MetaLeft", 125},
    {"MetaRight", 126},
    {"ContextMenu", 127},
    {"Help", 138},
    {"Sleep", 142},
    {"WakeUp", 143},
    {"LaunchApp1", 148},
    {"LaunchApp2", 149},
    {"LaunchMail", 155},
    {"BrowserFavorites", 156},
    {"BrowserBack", 158},
    {"BrowserForward", 159},
    {"Eject", 161},
    {"MediaTrackNext", 163},
    {"MediaPlayPause", 164},
    {"MediaTrackPrevious", 165},
    {"MediaStop", 166},
    {"BrowserHome", 172},
    {"BrowserRefresh", 173},
    {"NumpadParenLeft", 179},
    {"NumpadParenRight", 180},
    {"F13", 183},
    {"F14", 184},
    {"F15", 185},
    {"F16", 186},
    {"F17", 187},
    {"F18", 188},
    {"F19", 189},
    {"F20", 190},
    {"F21", 191},
    {"F22", 192},
    {"F23", 193},
    {"F24", 194},
    {"BrowserSearch", 217},
    {"MediaSelect", 226},
    {"BrowserStop", 128},
};

// Gives none for any other word, which `parse` reports as an error. `pretty` repeats this word
// list, so a new alias has to be added in both places.
std::optional<uint8_t> modifier_bit(std::string_view word) {
  const std::string w = base::ascii_lower(word);
  if (w == "ctrl" || w == "control") return CTRL;
  if (w == "alt" || w == "option") return ALT;
  if (w == "shift") return SHIFT;
  if (w == "super" || w == "cmd" || w == "command" || w == "meta") return SUPER;
  return std::nullopt;
}

// The pieces are views into `text`, which must outlive them. There is always at least one: ""
// gives one empty piece, "ctrl+" gives "ctrl" and "", and "ctrl++KeyW" has an empty piece in the
// middle.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return parts;
    start = plus + 1;
  }
}

}  // namespace

// Case counts here, unlike in the modifier words: "KeyW" gives 17, "keyw" gives none.
std::optional<uint16_t> evdev_code(std::string_view code) {
  for (const CodeName& c : CODES)
    if (c.name == code) return c.evdev;
  return std::nullopt;
}

// The returned view points at a string literal in the table, so it stays valid for the whole run.
std::optional<std::string_view> code_name(uint16_t evdev) {
  for (const CodeName& c : CODES)
    if (c.evdev == evdev) return c.name;
  return std::nullopt;
}

// "ctrl+alt+KeyW" gives modifiers 1 | 2 = 3, code "KeyW" and evdev 17. A key without modifiers,
// such as "F5", is accepted with a mask of 0.
base::Result<Hotkey> parse(std::string_view text) {
  if (text.empty()) return base::fail("the shortcut is empty");
  const auto parts = split_plus(text);
  Hotkey hk;
  // Stops before the last piece, which is the key. So "KeyW+ctrl" fails on "KeyW" as a modifier,
  // and a lone "ctrl" skips the loop and fails as a key name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return base::fail(fmt::format("\"{}\" has an empty part", text));
    const auto bit = modifier_bit(parts[i]);
    if (!bit) return base::fail(fmt::format("\"{}\" is not a modifier (ctrl, alt, shift or super)", parts[i]));
    // Compares bits rather than words, so "ctrl+control" counts as a repeat too.
    if (hk.modifiers & *bit) return base::fail(fmt::format("\"{}\" names a modifier twice", text));
    hk.modifiers |= *bit;
  }
  // `back()` is sound because `split_plus` never returns an empty list.
  const std::string_view key = parts.back();
  if (key.empty()) return base::fail(fmt::format("\"{}\" names no key", text));
  const auto evdev = evdev_code(key);
  if (!evdev) return base::fail(fmt::format("\"{}\" is not a key code name", key));
  hk.code = std::string(key);
  hk.evdev = *evdev;
  return hk;
}

// The rules run from special to general: fixed signs, single characters, arrows, the number pad,
// then splitting at capitals. The name is not looked up in the table, so an unknown one still gets
// a label.
std::string key_label(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> SIGNS[] = {
      {"Equal", "="},      {"Comma", ","},       {"Minus", "-"},        {"Slash", "/"},
      {"Quote", "'"},      {"Period", "."},      {"Semicolon", ";"},    {"Backquote", "`"},
      {"Backslash", "\\"}, {"BracketLeft", "["}, {"BracketRight", "]"},
  };
  for (const auto& [name, sign] : SIGNS)
    if (code == name) return std::string(sign);
  // Returns what follows the prefix only if it is exactly one UTF-8 character: "KeyW" gives "W",
  // while "Key" and "KeyAB" give none and fall through to the later rules. The encoding is checked
  // before decoding, and `pos` must then have reached the end.
  auto one_more = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!code.starts_with(prefix)) return std::nullopt;
    std::string_view rest = code.substr(prefix.size());
    size_t pos = 0;
    if (rest.empty() || !base::is_utf8(rest)) return std::nullopt;
    base::decode_at(rest, pos);
    if (pos != rest.size()) return std::nullopt;
    return std::string(rest);
  };
  if (auto c = one_more("Key")) return *c;
  if (auto c = one_more("Digit")) return *c;
  // 5 is the length of "Arrow" and 6 below that of "Numpad": "ArrowUp" gives "Up", "NumpadAdd"
  // gives "Num Add".
  if (code.starts_with("Arrow")) return std::string(code.substr(5));
  if (code.starts_with("Numpad")) return fmt::format("Num {}", code.substr(6));
  std::string out;
  // A space goes before each ASCII capital but the first character: "PageUp" becomes "Page Up",
  // and "F12" stays whole.
  for (size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && code[i] >= 'A' && code[i] <= 'Z') out += ' ';
    out += code[i];
  }
  return out;
}

// Pieces keep their order and repeats stay. A modifier word is recognised in any position, even
// the last, and empty text gives an empty string.
std::string pretty(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split_plus(text)) {
    // Every piece has its place, an empty one too: "+KeyW" reads " + W".
    if (!std::exchange(first, false)) out += " + ";
    const std::string w = base::ascii_lower(piece);
    if (w == "ctrl" || w == "control") out += "Ctrl";
    else if (w == "alt" || w == "option") out += "Alt";
    else if (w == "shift") out += "Shift";
    else if (w == "super" || w == "cmd" || w == "command" || w == "meta") out += "Super";
    else out += key_label(piece);
  }
  return out;
}

}  // namespace hotkey
