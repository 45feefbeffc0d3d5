// The main window: one decorated "Quarlox" window with the History and
// Settings pages behind two tabs in its title bar. Deleted when closed, so
// the next show builds fresh pages.
#pragma once
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>

class QStackedLayout;
namespace history_page {
class HistoryPage;
}
namespace settings_page {
class SettingsPage;
}
namespace kit {
class Pill;
}

namespace main_window {

enum class Page : uint8_t { History = 0, Settings = 1 };

// Opens the one main window, or brings it forward, on `page` (none keeps the
// page shown, History for a new window), revealing `reveal` when given.
void show(std::optional<Page> page, std::optional<uint64_t> reveal);

class MainView : public QWidget {
  Q_OBJECT

 public:
  MainView(Page page, std::optional<uint64_t> reveal);
  history_page::HistoryPage* history() const { return history_; }
  settings_page::SettingsPage* settings() const { return settings_; }
  Page page() const { return page_; }
  // Switches tabs; the tab shown again does nothing.
  void show_page(Page page);
  // Gives the keyboard focus to the page shown.
  void focus_page();
  // Un-minimises (never un-maximises), shows, raises and activates.
  void bring_forward();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void render();
  history_page::HistoryPage* history_ = nullptr;
  settings_page::SettingsPage* settings_ = nullptr;
  Page page_;
  kit::Pill* tab_history_ = nullptr;
  kit::Pill* tab_settings_ = nullptr;
  QStackedLayout* stack_ = nullptr;
};

// The open window, if any (a closed one reads as none).
MainView* open_window();

#ifdef QUARLOX_TEST_BUILD
// "main-window <none|History|Settings> [capture id]": the call the tray and
// the preview card make.
void register_test_commands();
#endif

namespace imp {
// The window's size for a primary display of `display` logical pixels (none
// when there is no display).
QSize window_size(std::optional<QSize> display);
}  // namespace imp

}  // namespace main_window
