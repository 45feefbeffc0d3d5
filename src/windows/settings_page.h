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

#include "base/global.h"
#include "services/platform.h"
#include "services/key_catcher.h"
#include "services/recorder.h"
#include "services/settings.h"

class QScrollArea;
class QVBoxLayout;

namespace text_input {
class TextInput;
}

namespace settings_page {

using text_input::TextInput;

// The hotkey recorder's state.
struct Status {
  enum class Kind { Idle, Recording, Saved, Failed } kind = Kind::Idle;
  std::string text;  // Recording: the hint, empty for none; Failed: the message
  bool operator==(const Status&) const = default;
};

// The seven single-line text fields, each editing one setting.
struct Inputs {
  TextInput* file_name = nullptr;
  TextInput* client_id = nullptr;
  TextInput* user_hash = nullptr;
  TextInput* upload_url = nullptr;
  TextInput* field_name = nullptr;
  TextInput* header_name = nullptr;
  TextInput* link_path = nullptr;
};

// The custom host's token (or header value) and its editor.
struct Token {
  std::string value;
  TextInput* editor = nullptr;
};

// The release the footer offers. The update checker stands above the pages,
// so start-up hands the page how to read it, install it and watch it.
struct Offer {
  std::string version;
  bool installing = false;
};
struct Hooks {
  std::function<std::optional<Offer>()> offer;  // none: nothing on offer
  std::function<void()> install;
  std::function<base::Subscription(std::function<void()> changed)> observe;
};
void set_hooks(Hooks hooks);

// The labelled field of the cards: a caption above the text field.
QWidget* field(const QString& label, TextInput* input, QWidget* parent = nullptr);

inline constexpr const char* MAKER = "Quarlox contributors";
inline constexpr const char* IMGUR_SITE = "https://imgur.com";
inline constexpr const char* IMGUR_REGISTER = "https://api.imgur.com/oauth2/addclient";
inline constexpr const char* UPLOAD_URL_EXAMPLE = "https://example.com/upload";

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
  void finish(const std::string& spec);

  // The token operations.
  void set_sign_in(SignIn kind);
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

  const Status& status() const { return status_; }
  uint64_t generation() const { return generation_; }
  SignIn sign_in() const { return sign_in_; }
  bool editing() const { return editing_; }
  const Token& token() const { return token_; }
  const Inputs& inputs() const { return inputs_; }
  const std::optional<std::string>& token_note() const { return token_note_; }
  const std::optional<std::string>& folder_note() const { return folder_note_; }
  const std::optional<std::string>& startup_note() const { return startup_note_; }
  const platform::Autostart& autostart() const { return autostart_; }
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
  void arrange();
  void close_if_editing();
  void activation_changed(bool active);
  void mask_editor(bool masked);
  bool window_active() const;
  int window_width() const;

  QPointer<QWidget> window_;
  Status status_;
  platform::Autostart autostart_;
  std::optional<std::string> startup_note_;
  std::optional<std::string> folder_note_;
  Inputs inputs_;
  Token token_;
  std::optional<std::string> token_note_;
  bool editing_ = false;
  SignIn sign_in_ = SignIn::None;
  uint64_t generation_ = 0;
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
