/*
 * Shows whether the system starts this program at login, and explains the cases a switch can't
 * express. build makes the switch and an empty note; render works both out afresh from the
 * autostart state and the caller's failure text, so the card remembers nothing between calls.
 */
#include "windows/settings_startup_card.h"

#include <QFileInfo>

#include "windows/settings_widgets.h"

namespace settings_startup_card {

using namespace settings_widgets;
using theme::Opaque;

Card build(std::function<void()> toggle) {
  Card c;
  c.root = titled_card(QStringLiteral("startup-card"), QStringLiteral("Startup"));
  c.autostart = kit::switch_("autostart", "Open at login", false, std::move(toggle));
  add(c.root, c.autostart);
  c.note = kit::note("");
  c.note->setObjectName(QStringLiteral("startup-note"));
  add(c.root, c.note);
  return c;
}

void render(const Card& card, const session::Autostart& autostart, const std::optional<std::string>& failure) {
  // On means this program only: with Kind::Other the switch is off although the system has another
  // program set to start.
  sync_switch(card.autostart, "Open at login", autostart.kind == session::Autostart::Kind::ThisApp);
  std::optional<QString> note;
  Opaque colour = Opaque::MutedText;
  // There is one note for both messages, so a refused change takes the place of the one about
  // another copy.
  if (failure) {
    note = q(*failure);
    colour = Opaque::Warning;
  } else if (autostart.kind == session::Autostart::Kind::Other) {
    const QString path = q(autostart.program);
    // isFile is false for a folder as well as for a missing path, so both get the warning. The
    // disk is asked at each render.
    if (QFileInfo(path).isFile()) {
      note = QStringLiteral(
                 "The system starts another copy of Quarlox when you sign in: %1. Turn on Open at login "
                 "to start this one instead.")
                 .arg(path);
    } else {
      note = QStringLiteral(
                 "The system tries to start a copy of Quarlox that is no longer there: %1. Anything put "
                 "at that path later would start when you sign in. Click Open at login to clear it.")
                 .arg(path);
      colour = Opaque::Warning;
    }
  }
  set_text(card.note, note.value_or(QString()));
  card.note->set_colour(colour);
  card.note->setVisible(note.has_value());
}

}  // namespace settings_startup_card
