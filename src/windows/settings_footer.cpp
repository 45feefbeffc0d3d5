/*
 * Builds the version line, the update button and the updating line once, then lets render show at
 * most one of the latter two, depending on the offer passed in.
 */
#include "windows/settings_footer.h"

#include <fmt/format.h>

#include "windows/settings_widgets.h"

namespace settings_footer {

using namespace settings_widgets;

Footer build(std::function<void()> install) {
  Footer f;
  f.root = row(nullptr, 12, true);
  f.root->setObjectName(QStringLiteral("footer"));
  kit::Text* version =
      kit::caption(QStringLiteral("Quarlox %1  \u00B7  %2").arg(QStringLiteral(QUARLOX_VERSION), MAKER));
  version->setObjectName(QStringLiteral("version"));
  version->setProperty("text", version->text());
  add(f.root, version);
  f.update = kit::ghost_button("update", "Update", std::move(install));
  add(f.root, f.update);
  f.updating = kit::caption("");
  f.updating->setObjectName(QStringLiteral("updating"));
  add(f.root, f.updating);
  return f;
}

void render(const Footer& footer, const std::optional<settings_page::Offer>& offer) {
  // Without an offer both are hidden. With one, `installing` picks between them, so the button
  // cannot be clicked again while its update is being installed.
  footer.update->setVisible(offer && !offer->installing);
  footer.updating->setVisible(offer && offer->installing);
  if (offer) {
    set_label(footer.update, q(fmt::format("Update to {}", offer->version)));
    set_text(footer.updating, q(fmt::format("Updating to {}...", offer->version)));
  }
}

}  // namespace settings_footer
