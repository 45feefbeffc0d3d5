/*
 * Turns the recording status, the active hotkey and the system's claim on it into one title, one
 * line of text with its colour, and the visibility of one button. Build wires the click to the
 * page's `record` callback, and the page calls render whenever one of those inputs changes.
 */
#include "windows/settings_hotkey_card.h"

#include "services/session.h"

namespace settings_hotkey_card {

using namespace settings_widgets;
using settings_page::Status;
using theme::Opaque;

Card build(std::function<void()> record) {
  Card c;
  c.root = titled_card(QStringLiteral("hotkey-card"), QStringLiteral("Hotkey"));
  QWidget* hk = row(c.root, 12);
  c.button = new HotkeyButton(std::move(record), hk);
  add(hk, c.button);
  c.subtitle = new kit::Text("", {.px = 12, .line_height = 16, .colour = Opaque::MutedText, .wraps = true});
  c.subtitle->setObjectName(QStringLiteral("hotkey-subtitle"));
  add(hk, c.subtitle, 1);
  c.keyboard_shortcuts = add_button(hk, QStringLiteral("keyboard-shortcuts"), QStringLiteral("Open Keyboard Shortcuts"),
                                    [] { session::open_keyboard_shortcuts(); });
  add(c.root, hk);
  return c;
}

void render(const Card& card, const Status& status, const hotkey::Active& active, bool system_takes) {
  const QString pretty = q(hotkey::pretty(active.text));
  // These defaults hold unless a case below replaces them: the combo as title, muted text and no
  // shortcuts button. Only Recording changes the title.
  QString title = pretty, subtitle;
  Opaque colour = Opaque::MutedText;
  bool shortcuts = false;
  switch (status.kind) {
    case Status::Kind::Recording:
      title = QStringLiteral("Press your combo...");
      // The text of a Recording status is a hint about the last key press. While it is empty, the
      // line says how to cancel.
      subtitle = status.text.empty() ? QStringLiteral("Esc cancels") : q(status.text);
      colour = status.text.empty() ? Opaque::MutedText : Opaque::Warning;
      break;
    case Status::Kind::Idle:
      // Checked before `registered`, because the system's claim needs its own advice whether or
      // not the registration worked. This is the only case that shows the shortcuts button.
      if (system_takes) {
        subtitle = QStringLiteral(
                       "The system still uses %1 for its own screenshots. Turn that off under Keyboard "
                       "Shortcuts, Screenshots.")
                       .arg(pretty);
        colour = Opaque::Warning;
        shortcuts = true;
      } else if (active.registered) {
        subtitle = QStringLiteral("Click to change it");
      } else {
        subtitle = QStringLiteral("%1 is taken by another app. Close it or pick a new combo.").arg(pretty);
        colour = Opaque::Warning;
      }
      break;
    case Status::Kind::Saved:
      subtitle = QStringLiteral("Saved. That's your hotkey from now on.");
      colour = Opaque::Success;
      break;
    case Status::Kind::Failed:
      // The message comes ready-made in the status, from the refusal or the failed change.
      subtitle = q(status.text);
      colour = Opaque::Warning;
      break;
  }
  card.button->sync(title, status.kind == Status::Kind::Recording);
  set_text(card.subtitle, subtitle);
  card.subtitle->set_colour(colour);
  card.keyboard_shortcuts->setVisible(shortcuts);
}

}  // namespace settings_hotkey_card
