/*
 * Turns key events into hotkey texts and finds out whether the desktop already uses them. A caller
 * gets a key's code from code_of, puts it in a KeyPress with the modifiers, and judge answers with
 * a hint, a cancel or the text to take. SystemCheck then looks that text up on a pool thread and
 * keeps the last answer in a shared State. The worker gets copies, so State is touched only by the
 * callers of takes and looking and by the watcher's finished handler.
 */
#include "services/recorder.h"

#include <QApplication>
#include <QFutureWatcher>
#include <QKeyEvent>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <charconv>
#include <fmt/format.h>

#include "services/hotkey_text.h"
#include "services/session.h"

namespace recorder {

// Ctrl and Shift held with code "KeyA" give "ctrl+shift+KeyA". Without a code the empty last piece
// leaves a trailing "+", so judge turns such a press away before it asks for the text.
std::string KeyPress::spec() const {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '+';
    out += piece;
  };
  if (ctrl) add("ctrl");
  if (alt) add("alt");
  if (shift) add("shift");
  if (super) add("super");
  add(code.value_or(std::string()));
  return out;
}

namespace {

// Checks the shape only: "F0" and "F99" pass, a bare "F" does not. The range is checked in
// recordable.
bool function_key(std::string_view code) {
  if (code.size() < 2 || code[0] != 'F') return false;
  for (char c : code.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The keys a hotkey is recorded on: letters, digits, F1 to F24, the
// punctuation and editing keys of the main block, and Print. The registry
// knows more (the keypad, media, volume and power keys, Menu), but those are
// refused here: they are absent from many keyboards or belong to the system.
bool recordable(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) return code[3] >= 'A' && code[3] <= 'Z';
  if (code.size() == 6 && code.starts_with("Digit")) return code[5] >= '0' && code[5] <= '9';
  if (function_key(code)) {
    // Starts at 0 because from_chars leaves it alone when the number overflows, and 0 is then
    // refused. The test on the first digit turns away spellings such as "F05".
    int n = 0;
    std::from_chars(code.data() + 1, code.data() + code.size(), n);
    return code[1] != '0' && n >= 1 && n <= 24;
  }
  static constexpr std::string_view NAMED[] = {
      "Quote",       "Comma",     "Minus",        "Period",    "Slash",     "Semicolon",   "Equal",
      "BracketLeft", "Backslash", "BracketRight", "Backquote", "ArrowUp",   "ArrowDown",   "ArrowLeft",
      "ArrowRight",  "Tab",       "End",          "Home",      "Space",     "Enter",       "Delete",
      "Insert",      "PageUp",    "PageDown",     "Escape",    "Backspace", "PrintScreen",
  };
  for (std::string_view name : NAMED)
    if (name == code) return true;
  return false;
}

// Evdev codes of the modifier and lock keys.
constexpr uint16_t MODIFIER_EVDEV[] = {29, 42, 54, 56, 97, 100, 125, 126, 58, 69, 70};

// Qt keys to codes, for events that carry no X keycode.
std::optional<std::string> code_of_qt_key(int key) {
  // Relies on Qt numbering these keys in sequence: Key_C is Key_A + 2, which gives "KeyC".
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return fmt::format("Key{}", char('A' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return fmt::format("Digit{}", char('0' + (key - Qt::Key_0)));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return fmt::format("F{}", key - Qt::Key_F1 + 1);
  // Shift+Tab arrives as Key_Backtab, so both map to "Tab". The keypad's Key_Enter is left out, in
  // line with the keypad being refused in recordable.
  static constexpr std::pair<int, std::string_view> NAMED[] = {
      {Qt::Key_Apostrophe, "Quote"},    {Qt::Key_Comma, "Comma"},
      {Qt::Key_Minus, "Minus"},         {Qt::Key_Period, "Period"},
      {Qt::Key_Slash, "Slash"},         {Qt::Key_Semicolon, "Semicolon"},
      {Qt::Key_Equal, "Equal"},         {Qt::Key_BracketLeft, "BracketLeft"},
      {Qt::Key_Backslash, "Backslash"}, {Qt::Key_BracketRight, "BracketRight"},
      {Qt::Key_QuoteLeft, "Backquote"}, {Qt::Key_Up, "ArrowUp"},
      {Qt::Key_Down, "ArrowDown"},      {Qt::Key_Left, "ArrowLeft"},
      {Qt::Key_Right, "ArrowRight"},    {Qt::Key_Tab, "Tab"},
      {Qt::Key_Backtab, "Tab"},         {Qt::Key_End, "End"},
      {Qt::Key_Home, "Home"},           {Qt::Key_Space, "Space"},
      {Qt::Key_Return, "Enter"},        {Qt::Key_Delete, "Delete"},
      {Qt::Key_Insert, "Insert"},       {Qt::Key_PageUp, "PageUp"},
      {Qt::Key_PageDown, "PageDown"},   {Qt::Key_Escape, "Escape"},
      {Qt::Key_Backspace, "Backspace"}, {Qt::Key_Print, "PrintScreen"},
  };
  for (const auto& [k, name] : NAMED)
    if (k == key) return std::string(name);
  return std::nullopt;
}

}  // namespace

Verdict judge(const KeyPress& press) {
  if (!press.code) return Hint{NO_CODE_HINT};
  // Escape ends the recording only when pressed alone; with a modifier it goes on and is taken
  // like other keys.
  if (*press.code == "Escape" && !press.any_modifier()) return Cancel{};
  // Print types nothing and is the screenshot key of Linux desktops: like a
  // function key it may stand alone.
  if (!press.any_modifier() && !function_key(*press.code) && *press.code != "PrintScreen") return Hint{MODIFIER_HINT};
  return Take{press.spec()};
}

std::optional<std::string> code_of(uint32_t scan_code, int qt_key) {
  if (scan_code == 0) return code_of_qt_key(qt_key);
  // Keeps the subtraction of 8 from wrapping below zero and the cast to 16 bits from cutting off
  // high bits. X keycode 38, for example, is evdev code 30, the A key.
  if (scan_code < 8 || scan_code > 0xffff + 8) return std::nullopt;
  if (auto name = hotkey::code_name(static_cast<uint16_t>(scan_code - 8)); name && recordable(*name))
    return std::string(*name);
  return std::nullopt;
}

bool is_modifier_key(uint32_t scan_code, int qt_key) {
  switch (qt_key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock: return true;
    default: break;
  }
  // The difference is unsigned, so it must not be formed for smaller codes. Scan code 50 passes
  // and gives 42, the left Shift.
  if (scan_code < 8) return false;
  for (uint16_t e : MODIFIER_EVDEV)
    if (scan_code - 8 == e) return true;
  return false;
}

// ---- the desktop's screenshot keys --------------------------------------------

struct SystemCheck::State {
  // Becomes null when the object is destroyed, after which takes starts no further look.
  QPointer<QObject> context;
  std::function<void()> refreshed;
  Checker checker;
  Clock clock;
  std::optional<std::string> text;  // what the last answer is for
  bool answer = false;
  std::chrono::steady_clock::time_point at;
  // Set while a look runs, so that repeated calls do not pile up threads and gsettings processes.
  bool looking = false;
};

SystemCheck::SystemCheck(QObject* context, std::function<void()> refreshed, Checker checker, Clock clock)
    : state_(std::make_shared<State>()) {
  state_->context = context;
  state_->refreshed = std::move(refreshed);
  state_->checker =
      checker ? std::move(checker) : Checker([](const std::string& t) { return session::system_takes_hotkey(t); });
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

bool SystemCheck::looking() const { return state_->looking; }

// Called again for the same text after 2 seconds, it still returns the old answer while a new look
// runs. For a different text it returns false until that text's own answer is in.
bool SystemCheck::takes(const std::string& hotkey) {
  State& s = *state_;
  const auto now = s.clock();
  const bool same = s.text && *s.text == hotkey;
  const bool fresh = same && now - s.at < std::chrono::seconds(2);
  // A text asked about during another text's look starts none of its own. The caller has to ask
  // again, for which the refreshed callback gives the occasion.
  if (!fresh && !s.looking && s.context) {
    s.looking = true;
    auto* watcher = new QFutureWatcher<bool>(s.context);
    // A strong reference would keep State alive until the look ends; with a weak one the late
    // answer is dropped once the SystemCheck is gone.
    std::weak_ptr<State> weak = state_;
    QObject::connect(watcher, &QFutureWatcher<bool>::finished, watcher, [watcher, weak, hotkey] {
      watcher->deleteLater();
      auto st = weak.lock();
      if (!st) return;
      st->looking = false;
      st->text = hotkey;
      st->answer = watcher->result();
      st->at = st->clock();
      // Comes last, so that a call to takes from inside the callback sees the new answer and may
      // start the next look.
      if (st->refreshed) st->refreshed();
    });
    // The future is set after the connection is made, so a check that ends quickly cannot finish
    // unnoticed.
    watcher->setFuture(QtConcurrent::run([checker = s.checker, hotkey] { return checker(hotkey); }));
  }
  return same && s.answer;
}

}  // namespace recorder
