// The main window's Settings page: every control writes its setting at once
// through settings::update; the seven text fields write theirs as they
// change; the hotkey card records a new global hotkey; the host card edits
// the upload host and the custom host's sign-in token.
#pragma once
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/global.h"
#include "services/session.h"
#include "services/key_catcher.h"
#include "services/recorder.h"
#include "services/settings.h"
#include "windows/settings_state.h"
#include "windows/settings_widgets.h"

namespace settings_page {

using settings_widgets::field;

// The update checker stands above the pages, so start-up hands the page how
// to read the release on offer, install it and watch it.
struct Hooks {
  std::function<std::optional<Offer>()> offer;  // none: nothing on offer
  std::function<void()> install;
  std::function<base::Subscription(std::function<void()> changed)> observe;
};
void set_hooks(Hooks hooks);

class SettingsPage : public QWidget {
 public:
  // A new page for the main window `window` (which takes it as a child).
  static SettingsPage* new_(QPointer<QWidget> window);
  ~SettingsPage() override;
  // Ends a hotkey recording, if one runs (the old hotkey works again).
  void cancel();
  // The widget that gets the focus when the page is shown.
  QWidget* focus_widget();

  // Writes the text fields and the sign-in header into the settings when
  // anything differs from the Settings global.
  void sync_inputs();

  // The recorder.
  void begin_recording();
  bool key_pressed(const recorder::KeyPress& press);
  void finish(const std::string& spec, bool held_elsewhere);

  // The token operations.
  void set_sign_in(settings::SignIn kind);
  void open_token_editor();
  void close_token_editor();
  void save_token();
  void paste_token();
  void remove_token();

  // The folder prompt, and what it answers.
  void choose_folder();
  void take_folder(const QString& chosen);

  void set_autostart(bool on);
  void read_autostart();

  // Re-syncs every control from the settings, the globals and the page's state.
  void render();

  const State& state() const { return state_; }
  const Status& status() const { return state_.status; }
  uint64_t generation() const { return state_.generation; }
  settings::SignIn sign_in() const { return state_.sign_in; }
  bool editing() const { return state_.editing; }
  const Token& token() const { return state_.token; }
  const Inputs& inputs() const { return state_.inputs; }
  const std::optional<std::string>& token_note() const { return state_.token_note; }
  const std::optional<std::string>& folder_note() const { return state_.folder_note; }
  const std::optional<std::string>& startup_note() const { return state_.startup_note; }
  const session::Autostart& autostart() const { return state_.autostart; }
  bool two_columns() const { return two_columns_; }

  // The recording's time-out, 20 s; tests shorten it.
  static void set_timeout_ms(int ms);
  // Test hook: what the desktop-shortcut check asks (default: the desktop).
  static void set_system_check(recorder::SystemCheck::Checker checker);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  explicit SettingsPage(QPointer<QWidget> window);
  struct Widgets;
  void build();
  std::vector<text_input::TextInput*> text_fields() const;
  void arrange();
  void close_if_editing();
  void activation_changed(bool active);
  void mask_editor(bool masked);
  bool window_active() const;
  int window_width() const;

  QPointer<QWidget> window_;
  State state_;
  bool two_columns_ = false;
  bool arranged_ = false;
  std::unique_ptr<Widgets> w_;
  std::unique_ptr<recorder::SystemCheck> check_;
  recorder::Catcher* catcher_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The globals' observers of this page, which end with it.
  std::vector<base::Subscription> subscriptions_;
};

#ifdef QUARLOX_TEST_BUILD
// Test builds: "settings-window" opens the page in a plain window titled
// "Quarlox" while the main window is not built, "settings-window-tab" does
// what the main window does on a tab change.
void register_test_commands();
#endif

}  // namespace settings_page
