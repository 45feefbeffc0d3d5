#include "windows/settings_page.h"

#include <QVBoxLayout>

#include "kit/kit.h"

namespace settings_page {

// The page's fields are not built yet: it shows its headline only.
SettingsPage::SettingsPage(QPointer<QWidget> window) : window_(std::move(window)) {
  auto* layout = new QVBoxLayout(this);
  QWidget* headline = kit::headline("Settings", QString());
  layout->addWidget(headline);
  layout->addStretch(1);
  focus_ = this;
}

SettingsPage* SettingsPage::new_(QPointer<QWidget> window) { return new SettingsPage(std::move(window)); }

void SettingsPage::cancel() {}

QWidget* SettingsPage::focus_widget() { return focus_; }

}  // namespace settings_page
