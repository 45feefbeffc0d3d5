/*
 * Builds the saving card once, then brings it up to date from a settings value whenever render is
 * called. build returns plain pointers to the widgets that change later, and render takes that
 * Card and fills in the folder, its note, the switch and the example. The card holds no setting
 * itself: the monthly switch writes through settings_widgets, while Browse, Reset and the
 * file-name field come from the caller.
 */
#include "windows/settings_saving_card.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "capture/naming.h"
#include "kit/text_input.h"
#include "services/paths.h"

namespace settings_saving_card {

using namespace settings_widgets;
using theme::Opaque;

// White space alone counts as blank, so a save_folder of two spaces shows the default folder.
QString shown_folder(const settings::Settings& s) {
  const std::string_view folder = base::trim(s.save_folder);
  return folder.empty() ? QString::fromStdString(paths::screenshots_dir().string()) : q(folder);
}

Card build(settings_page::TextInput* file_name, Actions actions) {
  Card c;
  c.root = titled_card(QStringLiteral("saving-card"), QStringLiteral("Saving"));
  QWidget* folder_row = row(c.root, 8);
  c.folder = new kit::Elided({.px = 12.5, .line_height = 17, .colour = Opaque::SecondaryText}, true, folder_row);
  c.folder->setObjectName(QStringLiteral("folder"));
  add(folder_row, c.folder, 1);
  add_button(folder_row, QStringLiteral("browse"), QStringLiteral("Browse"), std::move(actions.browse));
  c.reset = add_button(folder_row, QStringLiteral("folder-reset"), QStringLiteral("Reset"), std::move(actions.reset));
  add(c.root, folder_row);
  c.folder_note = kit::note("");
  c.folder_note->setObjectName(QStringLiteral("folder-note"));
  c.folder_note->set_colour(Opaque::Warning);
  add(c.root, c.folder_note);
  c.monthly = setting_switch(QStringLiteral("monthly"), QStringLiteral("Monthly folders"),
                             &settings::Settings::monthly_folders);
  add(c.root, c.monthly);
  add(c.root, field("File name", file_name));
  c.example = new kit::Elided(kit::text_style::DETAIL, false, c.root);
  c.example->setObjectName(QStringLiteral("file-name-example"));
  add(c.root, c.example);
  add(c.root, kit::note("Use {date} {time} {window} {title}, or {year} {month} {day} {hour} {minute} {second}. "
                        "{window} is the app you captured, or Desktop."));
  return c;
}

void render(const Card& card, const settings::Settings& s, const std::optional<std::string>& folder_note) {
  card.folder->set_text(shown_folder(s));
  card.reset->setVisible(!s.save_folder.empty());
  // The text is emptied as well as hidden, so a note that has gone leaves no old wording in its
  // "text" property.
  set_text(card.folder_note, folder_note ? q(*folder_note) : QString());
  card.folder_note->setVisible(folder_note.has_value());
  sync_switch(card.monthly, "Monthly folders", s.monthly_folders);
  // file_stem gets a sample app and title with the current pattern and local time, and ".png" is
  // added here. The time in the example is that of the last render.
  card.example->set_text(
      q(fmt::format("{}.png", naming::file_stem(s.file_name, base::local_now(), "chrome", "Example page"))));
}

}  // namespace settings_saving_card
