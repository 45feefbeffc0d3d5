#include "windows/settings_page.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <QVBoxLayout>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "kit/kit.h"
#include "kit/text_input.h"
#include "services/hotkey.h"
#include "services/paths.h"
#include "support/temp_home.h"

using settings::Glass;
using settings::HostKind;
using settings::Settings;
using settings::SignIn;
using text_input::TextInput;

namespace {

using settings_page::SettingsPage;
using settings_page::Status;

// A registry that refuses what another program holds and keeps the rest.
struct FakeRegistry {
  std::vector<std::string> held_elsewhere;
  std::vector<hotkey::Hotkey> holding;
};

class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.hotkey = "ctrl+alt+KeyW";
    settings::global().set(s);
    hotkey::testing::set_press_target([] {});
    hotkey::testing::set_registry_maker([this](std::function<void()>) {
      auto r = std::make_shared<hotkey::Registry>();
      r->register_ = [this](const hotkey::Hotkey& hk) -> std::expected<hotkey::Registration, hotkey::Refusal> {
        for (const auto& text : fake.held_elsewhere)
          if (*hotkey::parse(text) == hk) return std::unexpected(hotkey::Refusal{true, "held"});
        fake.holding.push_back(hk);
        return hotkey::Registration{hk, fake.holding.size()};
      };
      r->unregister = [this](const hotkey::Registration& reg) { std::erase(fake.holding, reg.hotkey); };
      return base::Result<std::shared_ptr<hotkey::Registry>>(r);
    });
    ASSERT_TRUE(hotkey::install("ctrl+alt+KeyW"));
    settings_page::SettingsPage::set_system_check([](const std::string&) { return false; });
    // The global keeps its observers: one counter serves every test.
    static int* count = [] {
      static int n = 0;
      settings::global().subscribe([](const Settings&) { ++n; });
      return &n;
    }();
    notified_ = count;
  }
  void TearDown() override {
    delete window;
    settings_page::SettingsPage::set_timeout_ms(20'000);
    hotkey::testing::set_registry_maker({});
    hotkey::testing::set_press_target({});
    settings_page::set_hooks({});
    kit::testing::set_reduce_motion_source({});
  }

  SettingsPage* open(int width = 1180) {
    window = new QWidget;
    auto* layout = new QVBoxLayout(window);
    page = SettingsPage::new_(window);
    layout->addWidget(page);
    window->resize(width, 780);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    return page;
  }
  template <class W = QWidget>
  W* child(const char* id) {
    W* w = window->findChild<W*>(QString::fromLatin1(id));
    EXPECT_TRUE(w) << id;
    return w;
  }
  void click(const char* id) {
    QApplication::processEvents();  // shown widgets get their place first
    QTest::mouseClick(child(id), Qt::LeftButton);
  }
  std::string text(const char* id) { return child(id)->property("text").toString().toStdString(); }
  std::string saved() const { return home.read("settings.json"); }
  int log_count(const std::string& needle) const { return int(home.log_count(needle)); }

  testing_support::TempHome home;
  FakeRegistry fake;
  QWidget* window = nullptr;
  SettingsPage* page = nullptr;
  int* notified_ = nullptr;
};
#define notified (*notified_)

// A keystroke that changes a field saves once; caret moves, selections and
// focus changes also notify, and write nothing.
TEST_F(SettingsPageTest, OnlyAChangedTextSaves) {
  open();
  TextInput* name = page->inputs().file_name;
  name->setFocus();
  QTest::keyClick(name, Qt::Key_End);
  const int before = notified;
  QTest::keyClicks(name, "x");
  EXPECT_EQ(notified, before + 1);
  EXPECT_EQ(settings::global()->file_name, "{date}_{time}_{window}x");
  EXPECT_NE(saved().find("\"file_name\": \"{date}_{time}_{window}x\""), std::string::npos);
  EXPECT_TRUE(text("file-name-example").ends_with("_chromex.png")) << text("file-name-example");
  for (Qt::Key k : {Qt::Key_Left, Qt::Key_Left, Qt::Key_Home, Qt::Key_Right, Qt::Key_End}) QTest::keyClick(name, k);
  QTest::keyClick(name, Qt::Key_Home, Qt::ShiftModifier);
  page->inputs().client_id->setFocus();
  name->setFocus();
  EXPECT_EQ(notified, before + 1);
  // Spaces typed around a client id are kept; clearing it saves it empty.
  TextInput* id = page->inputs().client_id;
  QTest::keyClicks(id, " abc ");
  EXPECT_EQ(settings::global()->imgur_client_id, " abc ");
  id->set_text("");
  EXPECT_EQ(settings::global()->imgur_client_id, "");
}

// More text than a setting takes is refused where it is pasted: the field and
// the file stay as they were, a note under the field says why until its text
// changes, and later edits save. The same holds for the token.
TEST_F(SettingsPageTest, APasteTooLongForItsFieldIsRefusedAndSaid) {
  settings::global().update([](Settings& s) { s.host = HostKind::Custom; });
  open();
  const std::string note = "That is too long to keep: this takes at most 4096 characters, so it was left as it was.";
  TextInput* name = page->inputs().file_name;
  QTest::keyClick(name, Qt::Key_End);
  QTest::keyClicks(name, "x");
  const std::string file = saved();
  const Settings before = settings::global().get();
  const int changes = notified;
  QGuiApplication::clipboard()->setText(QString(1'200'000, QLatin1Char('n')));
  name->setFocus();
  name->select_all();
  name->paste();
  page->inputs().client_id->setFocus();
  EXPECT_EQ(name->text(), "{date}_{time}_{window}x");
  EXPECT_EQ(settings::global().get(), before);
  EXPECT_EQ(notified, changes);
  EXPECT_EQ(saved(), file);
  EXPECT_TRUE(child("file-name-note")->isVisibleTo(window));
  EXPECT_EQ(text("file-name-note"), note);
  EXPECT_FALSE(child("upload-url-note")->isVisibleTo(window));
  // Exactly the most a field takes is kept; the note goes with the change.
  QGuiApplication::clipboard()->setText(QString(int(settings::TEXT_LIMIT), QChar(0x00E9)));
  name->select_all();
  name->paste();
  EXPECT_EQ(settings::global()->file_name, name->text());
  EXPECT_EQ(base::char_count(settings::global()->file_name), settings::TEXT_LIMIT);
  EXPECT_FALSE(child("file-name-note")->isVisibleTo(window));
  // The custom host's fields are bounded so.
  for (const char* id : {"upload-url", "field-name", "link-path"}) {
    SCOPED_TRACE(id);
    auto* field = child<TextInput>(id);
    QGuiApplication::clipboard()->setText(QString(int(settings::TEXT_LIMIT) + 1, QLatin1Char('n')));
    field->paste();
    EXPECT_TRUE(child(fmt::format("{}-note", id).c_str())->isVisibleTo(window));
    EXPECT_EQ(field->text(), std::string_view(id) == "field-name" ? "file" : "");
  }
  // The token: a paste too long is refused with the same words.
  click("sign-in-bearer");
  QGuiApplication::clipboard()->setText(QString(int(settings::TOKEN_LIMIT) + 1, QLatin1Char('t')));
  click("token-paste");
  EXPECT_EQ(page->token_note(),
            "That is too long to keep: this takes at most 8192 characters, so it was left as it "
            "was.");
  EXPECT_EQ(settings::global()->custom_header, "");
}

// The page reads the sign-in kind, the token and the header name from the
// stored header; the fields keep what was typed when the settings change.
TEST_F(SettingsPageTest, StartsFromTheStoredHeaderAndKeepsTypedText) {
  struct Case {
    const char* header;
    SignIn kind;
    const char* value;
    const char* name;
  };
  const Case cases[] = {
      {"Authorization: Bearer tok123", SignIn::Bearer, "tok123", ""},
      {"X-API-Key: secret", SignIn::Other, "secret", "X-API-Key"},
      {"", SignIn::None, "", ""},
  };
  for (const Case& c : cases) {
    settings::global().update([&](Settings& s) { s.custom_header = c.header; });
    open();
    EXPECT_EQ(page->sign_in(), c.kind) << c.header;
    EXPECT_EQ(page->token().value, c.value) << c.header;
    EXPECT_EQ(page->inputs().header_name->text(), c.name) << c.header;
    delete window;
    window = nullptr;
  }
  // A header stored in another spelling takes the standard form at the
  // first notification of a field, a focus change included.
  settings::global().update([](Settings& s) { s.custom_header = "authorization: bearer tok"; });
  open();
  EXPECT_EQ(page->sign_in(), SignIn::Bearer);
  page->inputs().link_path->setFocus();
  EXPECT_EQ(settings::global()->custom_header, "Authorization: Bearer tok");
  delete window;
  window = nullptr;
  // Typing in the header name while Other is chosen rewrites the header.
  settings::global().update([](Settings& s) { s.custom_header = "X-API-Key: secret"; });
  open();
  QTest::keyClicks(page->inputs().header_name, "2");
  EXPECT_EQ(settings::global()->custom_header, "X-API-Key2: secret");
  // A change made elsewhere redraws the page but never rewrites a field.
  settings::global().update([](Settings& s) { s.file_name = "{title}"; });
  EXPECT_EQ(page->inputs().file_name->text(), "{date}_{time}_{window}");
}

TEST_F(SettingsPageTest, TheRecorderTakesRefusesAndCancels) {
  open();
  EXPECT_EQ(text("hotkey-subtitle"), "Click to change it");
  click("hotkey-button");
  EXPECT_EQ(page->status().kind, Status::Kind::Recording);
  EXPECT_TRUE(hotkey::global()->suspended);
  EXPECT_TRUE(fake.holding.empty());  // the hotkey in use is let go
  EXPECT_EQ(text("hotkey-button"), "Press your combo...");
  EXPECT_EQ(text("hotkey-subtitle"), "Esc cancels");

  // Keys reach the recorder wherever the focus is in the window, Tab included.
  TextInput* field = page->inputs().file_name;
  field->setFocus();
  QTest::keyClick(field, Qt::Key_A);
  EXPECT_EQ(text("hotkey-subtitle"),
            "Hold Ctrl, Alt, Shift or Super with that key. Only F1 to F24 and Print work alone.");
  EXPECT_EQ(field->text(), "{date}_{time}_{window}");
  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_EQ(window->focusWidget(), field);
  QTest::keyClick(field, Qt::Key_Control);  // a modifier alone is no key
  EXPECT_EQ(page->status().kind, Status::Kind::Recording);
  QTest::keyClick(field, Qt::Key_A, Qt::ShiftModifier | Qt::MetaModifier);
  EXPECT_EQ(page->status().kind, Status::Kind::Saved);
  EXPECT_EQ(settings::global()->hotkey, "shift+super+KeyA");
  EXPECT_EQ(text("hotkey-subtitle"), "Saved. That's your hotkey from now on.");
  EXPECT_EQ(child<kit::Text>("hotkey-subtitle")->colour(), theme::Opaque::Success);

  // Held elsewhere: the message, and the hotkey before it comes back.
  fake.held_elsewhere = {"ctrl+shift+KeyS"};
  click("hotkey-button");
  QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(page->status().kind, Status::Kind::Failed);
  EXPECT_EQ(text("hotkey-subtitle"), "Ctrl + Shift + S is taken by another app or by the system");
  EXPECT_EQ(hotkey::global()->text, "shift+super+KeyA");
  EXPECT_TRUE(hotkey::global()->registered);
  // A press that another program's grab took is taken, even when that
  // program has let the key go again by the time it is judged.
  click("hotkey-button");
  EXPECT_TRUE(page->key_pressed({.code = "PrintScreen", .held_elsewhere = true}));
  EXPECT_EQ(page->status().kind, Status::Kind::Failed);
  EXPECT_EQ(text("hotkey-subtitle"), "Print Screen is taken by another app or by the system");
  EXPECT_EQ(log_count("could not set hotkey PrintScreen: Print Screen is taken by another app or by the system"), 1);
  EXPECT_EQ(hotkey::global()->text, "shift+super+KeyA");
  EXPECT_TRUE(hotkey::global()->registered);

  // Escape alone cancels; a second click cancels; ctrl+Escape is a key.
  click("hotkey-button");
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(page->status().kind, Status::Kind::Idle);
  EXPECT_FALSE(hotkey::global()->suspended);
  EXPECT_TRUE(hotkey::global()->registered);
  click("hotkey-button");
  click("hotkey-button");
  EXPECT_EQ(page->status().kind, Status::Kind::Idle);
  EXPECT_EQ(log_count("recording cancelled"), 2);
  click("hotkey-button");
  QTest::keyClick(field, Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_EQ(settings::global()->hotkey, "ctrl+Escape");
  // Outside a recording cancel does nothing, and keys reach the fields again.
  page->cancel();
  EXPECT_EQ(log_count("recording cancelled"), 2);
  QTest::keyClicks(field, "z");
  EXPECT_EQ(field->text(), "{date}_{time}_{window}z");
}

// The window losing its activation cancels a recording and masks an open
// token editor; coming back unmasks it.
TEST_F(SettingsPageTest, DeactivationCancelsAndMasks) {
  settings::global().update([](Settings& s) {
    s.host = HostKind::Custom;
    s.custom_header = "Authorization: Bearer abcdef";
  });
  open();
  click("hotkey-button");
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(window, &deactivate);
  EXPECT_EQ(page->status().kind, Status::Kind::Idle);
  EXPECT_EQ(log_count("recording cancelled"), 1);
  EXPECT_TRUE(hotkey::global()->registered);
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(window, &activate);
  click("token-edit");
  TextInput* editor = page->token().editor;
  EXPECT_TRUE(page->editing());
  EXPECT_FALSE(editor->masked());
  EXPECT_EQ(editor->text(), "abcdef");
  QCoreApplication::sendEvent(window, &deactivate);
  EXPECT_TRUE(editor->masked());
  EXPECT_EQ(editor->display_text(), "••••••");
  EXPECT_EQ(text("token-editor"), "••••••");
  QCoreApplication::sendEvent(window, &activate);
  EXPECT_FALSE(editor->masked());
  EXPECT_EQ(text("token-editor"), "");
}

// Each recording's time-out belongs to it: an earlier one finds the counter
// moved on and leaves a newer recording alone.
TEST_F(SettingsPageTest, ATimeOutEndsOnlyItsOwnRecording) {
  SettingsPage::set_timeout_ms(300);
  open();
  click("hotkey-button");
  QTest::keyClick(page->inputs().file_name, Qt::Key_Escape);
  QTest::qWait(150);
  click("hotkey-button");
  const auto started = std::chrono::steady_clock::now();
  QTest::qWait(200);  // the first time-out has passed
  EXPECT_EQ(page->status().kind, Status::Kind::Recording);
  ASSERT_TRUE(testing_support::pump_until([&] { return page->status().kind == Status::Kind::Idle; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(log_count("recording cancelled"), 2);
  EXPECT_TRUE(hotkey::global()->registered);
}

TEST_F(SettingsPageTest, TheTokenIsPastedCleanedShownMaskedAndRemoved) {
  settings::global().update([](Settings& s) { s.host = HostKind::Custom; });
  open();
  click("sign-in-bearer");
  EXPECT_EQ(settings::global()->custom_header, "");
  auto* mime = new QMimeData;
  mime->setImageData(QImage(2, 2, QImage::Format_RGB32));
  QGuiApplication::clipboard()->setMimeData(mime);
  click("token-paste");
  EXPECT_EQ(page->token_note(), "Your clipboard has no text in it. Copy the token, then press Paste again.");
  QGuiApplication::clipboard()->setText(QStringLiteral("Authorization: Bearer ab\ncd"));
  click("token-paste");
  EXPECT_FALSE(page->token_note());
  EXPECT_EQ(settings::global()->custom_header, "Authorization: Bearer abcd");
  EXPECT_EQ(text("token-preview"), "••••");
  EXPECT_EQ(text("token-count"), "4 characters · sent as Authorization: Bearer");
  // Edit and Cancel changes nothing; Save stores the cleaned text.
  click("token-edit");
  page->token().editor->set_text("Bearer  wxyz\n 123");
  click("token-cancel");
  EXPECT_EQ(page->token().value, "abcd");
  click("token-edit");
  page->token().editor->set_text("Bearer  wxyz\n 123");
  click("token-save");
  EXPECT_EQ(settings::global()->custom_header, "Authorization: Bearer wxyz123");
  // Other keeps the value as the header's; a blank name is named so.
  click("sign-in-other");
  EXPECT_EQ(settings::global()->custom_header, ": wxyz123");
  EXPECT_EQ(text("token-count"), "7 characters · sent as a header that needs a name");
  click("sign-in-none");
  EXPECT_EQ(settings::global()->custom_header, "");
  EXPECT_EQ(page->token().value, "wxyz123");
  click("sign-in-bearer");
  click("token-remove");
  EXPECT_EQ(settings::global()->custom_header, "");
  EXPECT_EQ(log_count("wxyz"), 0);
  EXPECT_EQ(log_count("abcd"), 0);
}

TEST_F(SettingsPageTest, ControlsWriteTheirSettingFromWhatIsShown) {
  open();
  struct Case {
    const char* id;
    std::function<bool(const Settings&)> holds;
  };
  const Case cases[] = {
      {"host-catbox", [](const Settings& s) { return s.host == HostKind::Catbox; }},
      {"host-custom", [](const Settings& s) { return s.host == HostKind::Custom; }},
      {"monthly", [](const Settings& s) { return !s.monthly_folders; }},
      {"read-text", [](const Settings& s) { return !s.read_text; }},
      {"animations", [](const Settings& s) { return !s.animations; }},
      {"theme-ember", [](const Settings& s) { return s.theme == "ember"; }},
      {"theme-system", [](const Settings& s) { return s.theme == "system"; }},
      {"glass-strong", [](const Settings& s) { return s.glass == Glass::Strong; }},
  };
  for (const Case& c : cases) {
    const int before = notified;
    click(c.id);
    EXPECT_TRUE(c.holds(settings::global().get())) << c.id;
    EXPECT_EQ(notified, before + 1) << c.id;
  }
  EXPECT_EQ(text("read-text-note"),
            "Off, and what was read has been deleted. Turned back on, every capture is read again.");
  EXPECT_EQ(text("glass-note"),
            "Bright frosted glass: the colours behind the cards come through and the capture "
            "floats on it. The glass is a picture of the screen taken as a card appears, never saved.");
  int selected = 0;
  for (auto* pill : window->findChildren<kit::Pill*>())
    if (pill->objectName().startsWith("theme-") && pill->selected()) ++selected;
  EXPECT_EQ(selected, 1);
}

// The animation note names the desktop when it holds still although the
// setting is on, and follows a change of it when the window comes back.
TEST_F(SettingsPageTest, TheMotionNoteFollowsTheDesktopOnActivation) {
  bool reduce = true;
  kit::testing::set_reduce_motion_source([&] { return reduce; });
  kit::apply_motion();
  open();
  EXPECT_EQ(text("motion-note"),
            "The system has its animation effects turned off, so Quarlox holds still whatever "
            "this is set to.");
  reduce = false;
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(window, &activate);
  EXPECT_EQ(text("motion-note"),
            "The cards in the corner, the menus and the switches slide as they come and go. "
            "Taking a screenshot never waits for them.");
  settings::global().update([](Settings& s) { s.animations = false; });
  kit::apply_motion();
  page->render();
  EXPECT_EQ(text("motion-note"), "Everything appears where it belongs instead of sliding there.");
}

TEST_F(SettingsPageTest, AFolderIsKeptExactlyOrRefusedWithANote) {
  open();
  EXPECT_FALSE(child("folder-reset")->isVisibleTo(window));
  page->take_folder(QStringLiteral("/tmp/Shots "));
  EXPECT_EQ(page->folder_note(), "That folder's name can't be kept exactly. Choose another.");
  EXPECT_TRUE(child("folder-note")->isVisibleTo(window));
  EXPECT_EQ(settings::global()->save_folder, "");
  page->take_folder(QStringLiteral("/tmp/My Shots"));
  EXPECT_FALSE(page->folder_note());
  EXPECT_EQ(settings::global()->save_folder, "/tmp/My Shots");
  EXPECT_EQ(text("folder"), "/tmp/My Shots");
  EXPECT_TRUE(child("folder-reset")->isVisibleTo(window));
  click("folder-reset");
  EXPECT_EQ(settings::global()->save_folder, "");
  // Only spaces: the default folder is shown, and Reset is offered.
  settings::global().update([](Settings& s) { s.save_folder = "   "; });
  EXPECT_TRUE(child("folder-reset")->isVisibleTo(window));
  EXPECT_EQ(text("folder"), paths::screenshots_dir().string());
}

TEST_F(SettingsPageTest, OneColumnBelow900PixelsAndTwoFrom900) {
  open(899);
  QApplication::processEvents();
  EXPECT_FALSE(page->two_columns());
  EXPECT_TRUE(window->findChild<QWidget*>("settings-one-column"));
  window->resize(900, 780);
  QApplication::processEvents();
  EXPECT_TRUE(page->two_columns());
  QWidget* left = child("settings-left");
  QWidget* right = child("settings-right");
  EXPECT_EQ(child("footer")->parentWidget(), left);
  EXPECT_EQ(child("host-card")->parentWidget(), right);
  EXPECT_EQ(right->layout()->itemAt(0)->widget(), child("host-card"));
}

TEST_F(SettingsPageTest, TheFooterOffersAndStartsAnUpdate) {
  std::optional<settings_page::Offer> offer;
  int installs = 0;
  std::function<void()> changed;
  settings_page::set_hooks({.offer = [&] { return offer; },
                            .install = [&] { ++installs; },
                            .observe =
                                [&](std::function<void()> c) {
                                  changed = std::move(c);
                                  return base::Subscription([&] { changed = nullptr; });
                                }});
  open();
  EXPECT_FALSE(child("update")->isVisibleTo(window));
  EXPECT_TRUE(text("version").starts_with("Quarlox 0.2.7  ·  "));
  offer = settings_page::Offer{"0.2.8", false};
  changed();
  EXPECT_TRUE(child("update")->isVisibleTo(window));
  EXPECT_EQ(text("update"), "Update to 0.2.8");
  click("update");
  EXPECT_EQ(installs, 1);
  offer->installing = true;
  changed();
  EXPECT_FALSE(child("update")->isVisibleTo(window));
  EXPECT_EQ(text("updating"), "Updating to 0.2.8...");
  // The page's watch ends with the page.
  delete window;
  window = nullptr;
  EXPECT_FALSE(changed);
}

// A closed page leaves no observer of the globals behind, however often the
// window is opened.
TEST_F(SettingsPageTest, AClosedPageLeavesNoObserverBehind) {
  const size_t settings_before = settings::global().observer_count();
  const size_t hotkey_before = hotkey::global().observer_count();
  for (int i = 0; i < 3; ++i) {
    open();
    EXPECT_EQ(settings::global().observer_count(), settings_before + 1);
    EXPECT_EQ(hotkey::global().observer_count(), hotkey_before + 1);
    delete window;
    window = nullptr;
  }
  EXPECT_EQ(settings::global().observer_count(), settings_before);
  EXPECT_EQ(hotkey::global().observer_count(), hotkey_before);
  (void)settings::update([](Settings& s) { s.file_name = "after {n}"; });  // reaches no page
}

// The desktop's own screenshot keys: no warning before the first answer, and
// the page redraws when the answer comes in.
TEST_F(SettingsPageTest, TheDesktopWarningComesWhenTheCheckAnswers) {
  SettingsPage::set_system_check([](const std::string& text) { return text == "ctrl+alt+KeyW"; });
  open();
  ASSERT_TRUE(testing_support::pump_until([&] { return child("keyboard-shortcuts")->isVisibleTo(window); }));
  EXPECT_EQ(text("hotkey-subtitle"),
            "The system still uses Ctrl + Alt + W for its own screenshots. Turn that off under "
            "Keyboard Shortcuts, Screenshots.");
  click("hotkey-button");
  EXPECT_FALSE(child("keyboard-shortcuts")->isVisibleTo(window));
  page->cancel();
}

// Every button, line and field of the upload host card has at least the size
// it needs and lies inside its parent, with a Bearer token and with Other, in
// one column and in two.
TEST_F(SettingsPageTest, TheHostCardShowsEveryTextWhole) {
  struct Case {
    const char* header;
    int width;
  };
  for (const Case& c :
       {Case{"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0", 1180},
        Case{"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0", 900},
        Case{"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0", 1400},
        Case{"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0", 720}, Case{"X-Key: secret-value", 1180},
        Case{"X-Key: secret-value", 900}, Case{"X-Key: secret-value", 1400}}) {
    SCOPED_TRACE(testing::Message() << c.header << " at " << c.width);
    (void)settings::update([&](Settings& s) {
      s.host = HostKind::Custom;
      s.custom_header = c.header;
    });
    open(c.width);
    QApplication::processEvents();
    QWidget* card = child("host-card");
    ASSERT_TRUE(card);
    int checked = 0;
    for (QWidget* w : card->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(window)) continue;
      const std::string id =
          w->objectName().isEmpty() ? w->property("text").toString().toStdString() : w->objectName().toStdString();
      EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << id << " leaves its parent";
      if (auto* pill = qobject_cast<kit::Pill*>(w)) {
        EXPECT_GE(pill->width(), pill->sizeHint().width()) << id;
        EXPECT_GE(pill->height(), pill->sizeHint().height()) << id;
        ++checked;
      } else if (auto* text = qobject_cast<kit::Text*>(w)) {
        if (text->wraps()) EXPECT_GE(text->height(), text->heightForWidth(text->width())) << id;
        else EXPECT_GE(text->width(), text->sizeHint().width()) << id;
        EXPECT_GE(text->height(), int(text->line_height())) << id;
        ++checked;
      } else if (auto* field = qobject_cast<TextInput*>(w)) {
        EXPECT_GE(field->height(), field->sizeHint().height()) << id;
        ++checked;
      }
    }
    EXPECT_GT(checked, 10);
    delete window;
    window = nullptr;
  }
}

// The header the token box names is the one that will be sent: without the
// characters a header name cannot hold.
TEST_F(SettingsPageTest, TheTokenBoxNamesTheCleanedHeader) {
  (void)settings::update([](Settings& s) {
    s.host = HostKind::Custom;
    s.custom_header = "X-Key: value";
  });
  open();
  page->inputs().header_name->set_text("");
  QTest::keyClicks(page->inputs().header_name, " Bad:Name ");
  EXPECT_EQ(settings::global()->custom_header, "BadName: value");
  EXPECT_EQ(text("token-count"), "5 characters \u00B7 sent as BadName");
  page->inputs().header_name->set_text(":");
  EXPECT_EQ(text("token-count"), "5 characters \u00B7 sent as a header that needs a name");
}

}  // namespace
