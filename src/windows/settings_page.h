// The main window's Settings page.
#pragma once
#include <QPointer>
#include <QWidget>

namespace settings_page {

class SettingsPage : public QWidget {
 public:
  // A new page for the main window `window` (which takes it as a child).
  static SettingsPage* new_(QPointer<QWidget> window);
  // Ends whatever the page has under way (a recording, an open editor).
  void cancel();
  // The widget that gets the focus when the page is shown.
  QWidget* focus_widget();

 private:
  explicit SettingsPage(QPointer<QWidget> window);
  QPointer<QWidget> window_;
  QWidget* focus_ = nullptr;
};

}  // namespace settings_page
