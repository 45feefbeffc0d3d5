#include "windows/settings_page.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeData>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "capture/naming.h"
#include "kit/kit.h"
#include "kit/text_input.h"
#include "library/ocr.h"
#include "services/hotkey.h"
#include "services/desktop.h"
#include "services/palette.h"
#include "services/paths.h"
#include "windows/settings_values.h"
#include "windows/settings_widgets.h"

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

namespace settings_page {

using namespace settings_widgets;

namespace {

int timeout_ms = 20'000;
recorder::SystemCheck::Checker system_checker;

Hooks& update_hooks() {
  static auto* h = new Hooks;
  return *h;
}


QString shown_folder(const Settings& s) {
  const std::string_view folder = base::trim(s.save_folder);
  return folder.empty() ? QString::fromStdString(paths::screenshots_dir().string()) : q(folder);
}

}  // namespace

void set_hooks(Hooks hooks) { update_hooks() = std::move(hooks); }

QWidget* field(const QString& label, TextInput* input, QWidget* parent) {
  QWidget* c = column(parent, 5);
  add(c, shown(kit::caption(label), label));
  add(c, input);
  return c;
}

// ---- the widgets ---------------------------------------------------------------

struct SettingsPage::Widgets {
  QScrollArea* body = nullptr;
  QWidget* content = nullptr;
  QVBoxLayout* content_layout = nullptr;
  QWidget* arrangement = nullptr;

  // cards
  QWidget *hotkey_card = nullptr, *saving_card = nullptr, *host_card = nullptr, *text_card = nullptr,
          *appearance_card = nullptr, *startup_card = nullptr, *footer = nullptr;

  // hotkey
  HotkeyButton* hotkey_button = nullptr;
  kit::Text* hotkey_subtitle = nullptr;
  kit::Pill* keyboard_shortcuts = nullptr;

  // saving
  Elided* folder = nullptr;
  kit::Pill* browse = nullptr;
  kit::Pill* folder_reset = nullptr;
  kit::Text* folder_note = nullptr;
  kit::Switch* monthly = nullptr;
  Elided* example = nullptr;

  // host
  kit::Pill *host_imgur = nullptr, *host_catbox = nullptr, *host_custom = nullptr;
  QWidget *imgur = nullptr, *catbox = nullptr, *custom = nullptr;
  kit::Pill *sign_in_none = nullptr, *sign_in_bearer = nullptr, *sign_in_other = nullptr;
  kit::Text* sign_in_none_note = nullptr;
  QWidget* header_name_part = nullptr;
  QWidget* token_area = nullptr;
  QWidget* editor_part = nullptr;
  kit::Text* editor_note = nullptr;
  QWidget* empty_part = nullptr;
  kit::Text* empty_note = nullptr;
  kit::Pill* token_paste = nullptr;
  QWidget* token_part = nullptr;
  kit::Text* token_preview = nullptr;
  kit::Text* token_count = nullptr;
  kit::Text* token_note = nullptr;

  // text reading
  kit::Switch* read_text = nullptr;
  kit::Text* read_note = nullptr;

  // appearance
  std::vector<std::pair<std::string, kit::Pill*>> themes;
  kit::Switch* animations = nullptr;
  kit::Text* motion_note = nullptr;
  kit::Pill *glass_off = nullptr, *glass_subtle = nullptr, *glass_strong = nullptr;
  kit::Text* glass_note = nullptr;

  // startup
  kit::Switch* autostart = nullptr;
  kit::Text* startup_note = nullptr;

  // footer
  kit::Text* version = nullptr;
  kit::Pill* update = nullptr;
  kit::Text* updating = nullptr;
};

// ---- construction --------------------------------------------------------------

SettingsPage* SettingsPage::new_(QPointer<QWidget> window) { return new SettingsPage(std::move(window)); }

SettingsPage::SettingsPage(QPointer<QWidget> window) : QWidget(window), window_(std::move(window)) {
  setObjectName(QStringLiteral("settings-page"));
  // 1.-2.
  const Settings s = settings_global().get();
  const SignInReading reading = settings::read_sign_in(s.custom_header);
  sign_in_ = reading.choice;
  token_.value = reading.value;
  // 3.
  token_.editor = TextInput::new_("Paste or type the token", "");
  token_.editor->setObjectName(QStringLiteral("token-editor"));
  token_.editor->set_wraps(true, 3);
  // 4.
  auto input = [](const char* id, std::string_view placeholder, std::string_view text) {
    TextInput* t = TextInput::new_(placeholder, text);
    t->setObjectName(QString::fromLatin1(id));
    return t;
  };
  inputs_.file_name = input("file-name", "{date}_{time}_{window}", s.file_name);
  inputs_.client_id = input("client-id", "Paste your client ID", s.imgur_client_id);
  inputs_.user_hash = input("user-hash", "Optional", s.catbox_userhash);
  inputs_.upload_url = input("upload-url", UPLOAD_URL_EXAMPLE, s.custom_url);
  inputs_.field_name = input("field-name", "file", s.custom_field);
  inputs_.header_name = input("header-name", "X-API-Key", reading.choice == SignIn::Other ? reading.name : "");
  inputs_.link_path = input("link-path", "data.link", s.custom_link_path);

  check_ = std::make_unique<recorder::SystemCheck>(this, [this] { render(); }, system_checker);
  catcher_ = new recorder::Catcher(window_ ? window_.data() : this, [this](const recorder::KeyPress& p) { key_pressed(p); },
                                   this);
  build();

  // 5.
  subscriptions_.push_back(settings_global().watch([this](const Settings&) { render(); }));
  subscriptions_.push_back(active_hotkey().watch([this](const ActiveHotkey&) { render(); }));
  if (update_hooks().observe) subscriptions_.push_back(update_hooks().observe([this] { render(); }));
  if (window_) window_->installEventFilter(this);
  for (TextInput* t : {inputs_.file_name, inputs_.client_id, inputs_.user_hash, inputs_.upload_url,
                       inputs_.field_name, inputs_.header_name, inputs_.link_path})
    connect(t, &TextInput::notified, this, [this] { sync_inputs(); });
  // 6.
  autostart_ = platform::imp::autostart();
  mask_editor(!window_active());
  render();
}

SettingsPage::~SettingsPage() {
  subscriptions_.clear();
  cancel();
  // The children go after this: a focused field that loses its focus on the
  // way out must not reach the page any more.
  *alive_ = false;
  for (TextInput* t : {inputs_.file_name, inputs_.client_id, inputs_.user_hash, inputs_.upload_url,
                       inputs_.field_name, inputs_.header_name, inputs_.link_path})
    disconnect(t, nullptr, this, nullptr);
}

QWidget* SettingsPage::focus_widget() { return w_->body; }

bool SettingsPage::window_active() const { return window_ && window_->isActiveWindow(); }

int SettingsPage::window_width() const { return window_ ? window_->width() : width(); }

void SettingsPage::build() {
  w_ = std::make_unique<Widgets>();
  Widgets& w = *w_;
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  w.body = new QScrollArea(this);
  w.body->setObjectName(QStringLiteral("settings-body"));
  w.body->setFrameShape(QFrame::NoFrame);
  w.body->setWidgetResizable(true);
  w.body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  w.body->setFocusPolicy(Qt::StrongFocus);
  root->addWidget(w.body, 1);
  auto* centre = new QWidget;
  auto* centre_row = new QHBoxLayout(centre);
  centre_row->setContentsMargins(0, 0, 0, 0);
  w.content = new QWidget(centre);
  w.content->setObjectName(QStringLiteral("settings-content"));
  centre_row->addWidget(w.content, 1, Qt::AlignTop);
  w.content_layout = new QVBoxLayout(w.content);
  w.content_layout->setContentsMargins(18, 18, 18, 18);
  w.content_layout->setSpacing(12);
  w.content_layout->addWidget(kit::headline("Quarlox", "settings"));
  w.body->setWidget(centre);

  // Hotkey card.
  w.hotkey_card = kit::card();
  w.hotkey_card->setObjectName(QStringLiteral("hotkey-card"));
  add(w.hotkey_card, kit::eyebrow("Hotkey"));
  QWidget* hk = row(w.hotkey_card, 12);
  w.hotkey_button = new HotkeyButton([this] { begin_recording(); }, hk);
  add(hk, w.hotkey_button);
  w.hotkey_subtitle = new kit::Text("", 12, 16, 14, true);
  w.hotkey_subtitle->setObjectName(QStringLiteral("hotkey-subtitle"));
  add(hk, w.hotkey_subtitle, 1);
  w.keyboard_shortcuts = shown(kit::ghost_button("keyboard-shortcuts", "Open Keyboard Shortcuts",
                                                 [] { desktop::open_keyboard_shortcuts(); }),
                               QStringLiteral("Open Keyboard Shortcuts"));
  add(hk, w.keyboard_shortcuts);
  add(w.hotkey_card, hk);

  // Saving card.
  w.saving_card = kit::card();
  w.saving_card->setObjectName(QStringLiteral("saving-card"));
  add(w.saving_card, kit::eyebrow("Saving"));
  QWidget* folder_row = row(w.saving_card, 8);
  w.folder = new Elided(12.5, 17, 13, true, folder_row);
  w.folder->setObjectName(QStringLiteral("folder"));
  add(folder_row, w.folder, 1);
  w.browse = shown(kit::ghost_button("browse", "Browse", [this] { choose_folder(); }), QStringLiteral("Browse"));
  add(folder_row, w.browse);
  w.folder_reset = shown(kit::ghost_button("folder-reset", "Reset",
                                           [this] {
                                             folder_note_.reset();
                                             (void)settings::update([](Settings& s) { s.save_folder.clear(); });
                                           }),
                         QStringLiteral("Reset"));
  add(folder_row, w.folder_reset);
  add(w.saving_card, folder_row);
  w.folder_note = kit::note("");
  w.folder_note->setObjectName(QStringLiteral("folder-note"));
  w.folder_note->set_colour_slot(18);
  add(w.saving_card, w.folder_note);
  w.monthly = kit::switch_("monthly", "Monthly folders", false, [] {
    const bool on = settings_global()->monthly_folders;
    (void)settings::update([on](Settings& s) { s.monthly_folders = !on; });
  });
  add(w.saving_card, w.monthly);
  add(w.saving_card, field("File name", inputs_.file_name));
  w.example = new Elided(12, 16, 13, false, w.saving_card);
  w.example->setObjectName(QStringLiteral("file-name-example"));
  add(w.saving_card, w.example);
  add(w.saving_card, kit::note("Use {date} {time} {window} {title}, or {year} {month} {day} {hour} {minute} {second}. "
                               "{window} is the app you captured, or Desktop."));

  // Upload host card.
  w.host_card = kit::card();
  w.host_card->setObjectName(QStringLiteral("host-card"));
  add(w.host_card, kit::eyebrow("Upload host"));
  add(w.host_card, kit::note("A capture is only ever on your clipboard until you click Upload on its card in the "
                             "corner, or Draw on it first and upload from there."));
  QWidget* hosts = row(w.host_card, 4);
  auto host_toggle = [&](const char* id, const char* label, HostKind h) {
    kit::Pill* p = shown(kit::toggle(id, label, false, [h] { (void)settings::update([h](Settings& s) { s.host = h; }); }),
                         QString::fromLatin1(label));
    add(hosts, p);
    return p;
  };
  w.host_imgur = host_toggle("host-imgur", "Imgur", HostKind::Imgur);
  w.host_catbox = host_toggle("host-catbox", "Catbox", HostKind::Catbox);
  w.host_custom = host_toggle("host-custom", "Custom", HostKind::Custom);
  static_cast<QHBoxLayout*>(hosts->layout())->addStretch(1);
  add(w.host_card, hosts);

  w.imgur = column(w.host_card, 12);
  add(w.imgur, field("Client ID", inputs_.client_id));
  add(w.imgur, kit::note(QStringLiteral("Free. Sign in at %1 first, or the page below just opens the homepage. Choose "
                                        "\"Anonymous usage without user authorization\", then paste the Client ID here.")
                             .arg(QString::fromLatin1(IMGUR_SITE))));
  QWidget* register_row = row(w.imgur, 4);
  add(register_row, shown(kit::ghost_button("imgur-register", "Get a client ID",
                                            [] { platform::open_link(IMGUR_REGISTER); }),
                          QStringLiteral("Get a client ID")));
  static_cast<QHBoxLayout*>(register_row->layout())->addStretch(1);
  add(w.imgur, register_row);
  add(w.host_card, w.imgur);

  w.catbox = column(w.host_card, 12);
  add(w.catbox, field("User hash", inputs_.user_hash));
  add(w.catbox, kit::note("Works with no account. A user hash keeps the uploads on your Catbox account."));
  add(w.host_card, w.catbox);

  w.custom = column(w.host_card, 12);
  add(w.custom, field("Upload URL", inputs_.upload_url));
  add(w.custom, field("Name the host expects on the image", inputs_.field_name));
  add(w.custom, kit::note("Your host's upload docs say this, often as -F \"file=@image.png\": the word before the = "
                          "goes here. Most hosts want file."));
  // Sign-in section.
  QWidget* sign = column(w.custom, 8);
  QWidget* sign_row = row(sign, 10, true);
  add(sign_row, kit::caption("Sign-in"));
  QWidget* kinds = row(sign_row, 4, true);
  auto kind_toggle = [&](const char* id, const char* label, SignIn k) {
    kit::Pill* p = shown(kit::toggle(id, label, false, [this, k] { set_sign_in(k); }), QString::fromLatin1(label));
    add(kinds, p);
    return p;
  };
  w.sign_in_none = kind_toggle("sign-in-none", "None", SignIn::None);
  w.sign_in_bearer = kind_toggle("sign-in-bearer", "Bearer token", SignIn::Bearer);
  w.sign_in_other = kind_toggle("sign-in-other", "Other header", SignIn::Other);
  add(sign_row, kinds);
  add(sign, sign_row);
  w.sign_in_none_note = kit::note("Uploads are sent with no sign-in.");
  add(sign, w.sign_in_none_note);
  w.header_name_part = column(sign, 8);
  add(w.header_name_part, field("Header name", inputs_.header_name));
  add(w.header_name_part, kit::caption("Header value"));
  add(sign, w.header_name_part);
  w.token_area = column(sign, 8);
  // The editor.
  w.editor_part = column(w.token_area, 8);
  add(w.editor_part, token_.editor);
  QWidget* editor_row = row(w.editor_part, 8);
  w.editor_note = kit::note("");
  w.editor_note->setMinimumWidth(180);
  add(editor_row, w.editor_note, 1);
  add(editor_row, shown(kit::ghost_button("token-cancel", "Cancel", [this] { close_token_editor(); }),
                        QStringLiteral("Cancel")));
  add(editor_row, shown(kit::ghost_button("token-save", "Save", [this] { save_token(); }), QStringLiteral("Save")));
  add(w.editor_part, editor_row);
  add(w.token_area, w.editor_part);
  // No token yet.
  w.empty_part = new Box(std::nullopt, w.token_area);
  auto* empty_layout = new QVBoxLayout(w.empty_part);
  empty_layout->setContentsMargins(16, 16, 16, 16);
  empty_layout->setSpacing(8);
  w.empty_note = kit::note("");
  empty_layout->addWidget(w.empty_note, 0, Qt::AlignHCenter);
  QWidget* empty_row = row(w.empty_part, 6);
  w.token_paste = kit::ghost_button("token-paste", "Paste token", [this] { paste_token(); });
  add(empty_row, w.token_paste);
  add(empty_row, shown(kit::ghost_button("token-type", "Type it in", [this] { open_token_editor(); }),
                       QStringLiteral("Type it in")));
  empty_layout->addWidget(empty_row, 0, Qt::AlignHCenter);
  add(w.token_area, w.empty_part);
  // A token.
  w.token_part = new Box(5u, w.token_area);
  auto* token_layout = new QHBoxLayout(w.token_part);
  token_layout->setContentsMargins(12, 10, 12, 10);
  token_layout->setSpacing(10);
  token_layout->addWidget(new TokenDot(w.token_part), 0, Qt::AlignVCenter);
  QWidget* token_text = column(w.token_part, 2);
  token_text->setMinimumWidth(160);
  w.token_preview = new kit::Text("", 13, 18, 10, false);
  w.token_preview->setObjectName(QStringLiteral("token-preview"));
  add(token_text, w.token_preview);
  w.token_count = kit::note("");
  w.token_count->setObjectName(QStringLiteral("token-count"));
  add(token_text, w.token_count);
  token_layout->addWidget(token_text, 1);
  QWidget* token_buttons = row(w.token_part, 6);
  add(token_buttons, shown(kit::ghost_button("token-edit", "View or edit", [this] { open_token_editor(); }),
                           QStringLiteral("View or edit")));
  add(token_buttons, shown(kit::ghost_button("token-replace", "Replace from clipboard", [this] { paste_token(); }),
                           QStringLiteral("Replace from clipboard")));
  add(token_buttons, shown(kit::ghost_button("token-remove", "Remove", [this] { remove_token(); }),
                           QStringLiteral("Remove")));
  token_layout->addWidget(token_buttons);
  add(w.token_area, w.token_part);
  add(sign, w.token_area);
  w.token_note = kit::note("");
  w.token_note->setObjectName(QStringLiteral("token-note"));
  w.token_note->set_colour_slot(18);
  add(sign, w.token_note);
  add(w.custom, sign);
  add(w.custom, field("Link path in the JSON response", inputs_.link_path));
  add(w.custom, kit::note("Sent as a multipart POST. Leave the link path empty if the response is just the link."));
  add(w.host_card, w.custom);

  // Text-reading card.
  w.text_card = kit::card();
  w.text_card->setObjectName(QStringLiteral("text-card"));
  add(w.text_card, kit::eyebrow("Text in pictures"));
  w.read_text = kit::switch_("read-text", "Read text in captures", false, [] {
    const bool on = settings_global()->read_text;
    (void)settings::update([on](Settings& s) { s.read_text = !on; });
  });
  add(w.text_card, w.read_text);
  w.read_note = kit::note("");
  w.read_note->setObjectName(QStringLiteral("read-text-note"));
  add(w.text_card, w.read_note);

  // Appearance card.
  w.appearance_card = kit::card();
  w.appearance_card->setObjectName(QStringLiteral("appearance-card"));
  add(w.appearance_card, kit::eyebrow("Appearance"));
  QWidget* themes = row(w.appearance_card, 4, true);
  auto theme_toggle = [&](std::string key, const QString& label) {
    const QString id = QStringLiteral("theme-%1").arg(q(key));
    kit::Pill* p = shown(kit::toggle(id, label, false, [key] { (void)settings::update([key](Settings& s) { s.theme = key; }); }),
                         label);
    add(themes, p);
    w.themes.emplace_back(std::move(key), p);
  };
  for (const theme::Palette* palette : theme::PALETTES) theme_toggle(std::string(palette->key), q(palette->display_name));
  theme_toggle("system", QStringLiteral("Follow the system"));
  add(w.appearance_card, themes);
  add(w.appearance_card, kit::note("Follow the system shows Paper while the system is set to light and Voruzu while it "
                                   "is set to dark."));
  w.animations = kit::switch_("animations", "Animations", false, [] {
    const bool on = settings_global()->animations;
    (void)settings::update([on](Settings& s) { s.animations = !on; });
  });
  add(w.appearance_card, w.animations);
  w.motion_note = kit::note("");
  w.motion_note->setObjectName(QStringLiteral("motion-note"));
  add(w.appearance_card, w.motion_note);
  // The label takes the free width, so the choices sit at the card's end.
  QWidget* glass = row(w.appearance_card, 8);
  auto* glass_label = new kit::Text("Card glass", 12.5, 20, 10, false);
  glass_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  add(glass, glass_label, 1);
  QWidget* glass_choices = row(glass, 4);
  auto glass_toggle = [&](const char* id, const char* label, Glass g) {
    kit::Pill* p = shown(kit::toggle(id, label, false, [g] { (void)settings::update([g](Settings& s) { s.glass = g; }); }),
                         QString::fromLatin1(label));
    add(glass_choices, p);
    return p;
  };
  w.glass_off = glass_toggle("glass-off", "Off", Glass::Off);
  w.glass_subtle = glass_toggle("glass-subtle", "Subtle", Glass::Subtle);
  w.glass_strong = glass_toggle("glass-strong", "Strong", Glass::Strong);
  add(glass, glass_choices);
  add(w.appearance_card, glass);
  w.glass_note = kit::note("");
  w.glass_note->setObjectName(QStringLiteral("glass-note"));
  add(w.appearance_card, w.glass_note);

  // Startup card.
  w.startup_card = kit::card();
  w.startup_card->setObjectName(QStringLiteral("startup-card"));
  add(w.startup_card, kit::eyebrow("Startup"));
  w.autostart = kit::switch_("autostart", "Open at login", false,
                             [this] { set_autostart(autostart_.kind != platform::Autostart::Kind::ThisApp); });
  add(w.startup_card, w.autostart);
  w.startup_note = kit::note("");
  w.startup_note->setObjectName(QStringLiteral("startup-note"));
  add(w.startup_card, w.startup_note);

  // Footer.
  w.footer = row(nullptr, 12, true);
  w.footer->setObjectName(QStringLiteral("footer"));
  w.version = kit::caption(QStringLiteral("Quarlox %1  \u00B7  %2").arg(QStringLiteral(QUARLOX_VERSION), MAKER));
  w.version->setObjectName(QStringLiteral("version"));
  w.version->setProperty("text", w.version->text());
  add(w.footer, w.version);
  w.update = kit::ghost_button("update", "Update", [] {
    if (update_hooks().install) update_hooks().install();
  });
  add(w.footer, w.update);
  w.updating = kit::caption("");
  w.updating->setObjectName(QStringLiteral("updating"));
  add(w.footer, w.updating);

  arrange();
}

// Places the cards in one column below 900 px of window width, else in two.
void SettingsPage::arrange() {
  const bool two = window_width() >= 900;
  if (arranged_ && two == two_columns_) return;
  arranged_ = true;
  two_columns_ = two;
  Widgets& w = *w_;
  w.content->setMaximumWidth(two ? 1040 : 620);
  auto* next = new QWidget(w.content);
  next->setObjectName(two ? QStringLiteral("settings-two-columns") : QStringLiteral("settings-one-column"));
  auto place = [](QWidget* col, std::initializer_list<QWidget*> cards) {
    for (QWidget* c : cards) {
      c->setParent(col);
      static_cast<QVBoxLayout*>(col->layout())->addWidget(c);
      c->show();
    }
    static_cast<QVBoxLayout*>(col->layout())->addStretch(1);
  };
  w.footer->setContentsMargins(two ? 4 : 0, 0, two ? 4 : 0, 0);
  if (two) {
    auto* h = new QHBoxLayout(next);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    QWidget* left = column(next, 12);
    QWidget* right = column(next, 12);
    left->setObjectName(QStringLiteral("settings-left"));
    right->setObjectName(QStringLiteral("settings-right"));
    place(left, {w.hotkey_card, w.saving_card, w.appearance_card, w.footer});
    place(right, {w.host_card, w.text_card, w.startup_card});
    QSizePolicy share(QSizePolicy::Ignored, QSizePolicy::Preferred);
    share.setHorizontalStretch(1);
    left->setSizePolicy(share);
    right->setSizePolicy(share);
    h->addWidget(left, 1, Qt::AlignTop);
    h->addWidget(right, 1, Qt::AlignTop);
  } else {
    auto* v = new QVBoxLayout(next);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    for (QWidget* c : {w.hotkey_card, w.saving_card, w.host_card, w.text_card, w.appearance_card, w.startup_card,
                       w.footer}) {
      c->setParent(next);
      v->addWidget(c);
      c->show();
    }
  }
  if (w.arrangement) {
    w.content_layout->removeWidget(w.arrangement);
    w.arrangement->deleteLater();
  }
  w.arrangement = next;
  w.content_layout->addWidget(next);
  w.content_layout->addStretch(0);
  next->show();
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange();
}

bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    if (event->type() == QEvent::WindowActivate) activation_changed(true);
    else if (event->type() == QEvent::WindowDeactivate) activation_changed(false);
    else if (event->type() == QEvent::Resize) arrange();
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsPage::activation_changed(bool active) {
  if (active) {
    read_autostart();
    // The desktop's reduce-motion setting may have changed meanwhile: the
    // animation note follows at once.
    const bool motion = kit::MOTION.load(std::memory_order_relaxed);
    kit::apply_motion();
    if (motion != kit::MOTION.load(std::memory_order_relaxed)) render();
    if (token_.editor->masked()) mask_editor(false);
  } else {
    // A hotkey recording never outlives the window's activation.
    cancel();
    if (!token_.editor->masked()) mask_editor(true);
  }
}

// The probe of the test builds sees the bullets of a masked editor, and
// nothing of an unmasked one (its text is a secret).
void SettingsPage::mask_editor(bool masked) {
  token_.editor->set_masked(masked);
  token_.editor->setProperty("text", masked ? QVariant(q(token_.editor->display_text())) : QVariant());
}

// ---- the text fields -------------------------------------------------------------

void SettingsPage::sync_inputs() {
  const Settings& now = settings_global().get();
  Settings candidate = now;
  candidate.file_name = inputs_.file_name->text();
  candidate.imgur_client_id = inputs_.client_id->text();
  candidate.catbox_userhash = inputs_.user_hash->text();
  candidate.custom_url = inputs_.upload_url->text();
  candidate.custom_field = inputs_.field_name->text();
  candidate.custom_link_path = inputs_.link_path->text();
  candidate.custom_header = settings_values::compose_header(sign_in_, inputs_.header_name->text(), token_.value);
  if (candidate == now) return;
  (void)settings::update([&](Settings& s) { s = candidate; });
}

// ---- the recorder ----------------------------------------------------------------

void SettingsPage::set_timeout_ms(int ms) { timeout_ms = ms; }
void SettingsPage::set_system_check(recorder::SystemCheck::Checker checker) { system_checker = std::move(checker); }

void SettingsPage::begin_recording() {
  // 1.
  if (status_.kind == Status::Kind::Recording) {
    cancel();
    return;
  }
  // 2.-5.
  hotkey::suspend();
  paths::log("recording started");
  status_ = {Status::Kind::Recording, {}};
  const uint64_t g = ++generation_;
  catcher_->start();
  w_->body->setFocus(Qt::OtherFocusReason);
  // 6.
  // A precise timer: a coarse one may fire up to 5% early.
  QTimer::singleShot(timeout_ms, Qt::PreciseTimer, this, [this, g] {
    if (generation_ == g) cancel();
  });
  // 7.
  render();
}

bool SettingsPage::key_pressed(const recorder::KeyPress& press) {
  if (status_.kind != Status::Kind::Recording) return false;
  const recorder::Verdict verdict = recorder::judge(press);
  if (auto* hint = std::get_if<recorder::Hint>(&verdict)) {
    status_ = {Status::Kind::Recording, std::string(hint->text)};
    render();
    return false;
  }
  if (std::holds_alternative<recorder::Cancel>(verdict)) {
    cancel();
    return true;
  }
  finish(std::get<recorder::Take>(verdict).spec);
  return true;
}

void SettingsPage::finish(const std::string& spec) {
  ++generation_;
  catcher_->stop();
  status_ = {Status::Kind::Saved, {}};  // before the change: its notifications redraw the page
  if (std::optional<std::string> message = hotkey::change(spec)) status_ = {Status::Kind::Failed, *message};
  render();
}

void SettingsPage::cancel() {
  if (status_.kind != Status::Kind::Recording) return;
  paths::log("recording cancelled");
  ++generation_;
  catcher_->stop();
  status_ = {Status::Kind::Idle, {}};
  active_hotkey().quiet().suspended = false;
  (void)hotkey::register_current();
  render();
}

// ---- the token ------------------------------------------------------------------

void SettingsPage::close_if_editing() {
  if (!editing_) return;
  editing_ = false;
  token_.editor->set_text("");
  mask_editor(token_.editor->masked());
  w_->body->setFocus(Qt::OtherFocusReason);
}

void SettingsPage::open_token_editor() {
  token_.editor->set_text(token_.value);
  mask_editor(!window_active());
  editing_ = true;
  token_note_.reset();
  render();
  token_.editor->setFocus(Qt::OtherFocusReason);
}

void SettingsPage::close_token_editor() {
  close_if_editing();
  token_note_.reset();
  render();
}

void SettingsPage::save_token() {
  token_.value = settings::clean_token(token_.editor->text(), sign_in_);
  close_if_editing();
  token_note_.reset();
  render();
  sync_inputs();
}

void SettingsPage::paste_token() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  const std::string text = data && data->hasText() ? data->text().toStdString() : std::string();
  std::string cleaned = settings::clean_token(text, sign_in_);
  if (cleaned.empty()) {
    token_note_ = "Your clipboard has no text in it. Copy the token, then press Paste again.";
    render();
    return;
  }
  token_.value = std::move(cleaned);
  close_if_editing();
  token_note_.reset();
  render();
  sync_inputs();
}

void SettingsPage::remove_token() {
  token_.value.clear();
  close_if_editing();
  token_note_.reset();
  render();
  sync_inputs();
}

void SettingsPage::set_sign_in(SignIn kind) {
  sign_in_ = kind;
  close_if_editing();
  token_note_.reset();
  render();
  sync_inputs();
}

// ---- the folder, start at login ----------------------------------------------------

void SettingsPage::choose_folder() {
  auto* dialog = new QFileDialog(window_ ? window_.data() : this);
  dialog->setObjectName(QStringLiteral("folder-prompt"));
  dialog->setWindowTitle(QStringLiteral("Choose the screenshots folder"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save screenshots here"));
  const QString shown = shown_folder(settings_global().get());
  dialog->setDirectory(QFileInfo(shown).isDir() ? shown : QDir::homePath());
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& chosen) { take_folder(chosen); });
  dialog->open();
}

void SettingsPage::take_folder(const QString& chosen) {
  std::optional<std::string> folder = settings_values::storable_folder(chosen);
  if (!folder) {
    folder_note_ = std::string(settings_values::FOLDER_REFUSED);
    render();
    return;
  }
  folder_note_.reset();
  (void)settings::update([&](Settings& s) { s.save_folder = *folder; });
  render();
}

void SettingsPage::set_autostart(bool on) {
  paths::log(fmt::format("start at login turned {} in Settings", on ? "on" : "off"));
  if (auto set = desktop::set_login_item(on); !set) {
    paths::log(fmt::format("could not change starting at login: {:#}", set.error()));
    startup_note_ = "The system would not save that. The log has the details.";
  } else {
    startup_note_.reset();
  }
  autostart_ = platform::imp::autostart();
  render();
}

void SettingsPage::read_autostart() {
  platform::Autostart now = platform::imp::autostart();
  if (now == autostart_) return;
  autostart_ = std::move(now);
  render();
}

// ---- render ---------------------------------------------------------------------

void SettingsPage::render() {
  if (!w_ || !*alive_) return;
  Widgets& w = *w_;
  const Settings& s = settings_global().get();
  const ActiveHotkey& active = active_hotkey().get();
  arrange();

  // Hotkey card.
  const QString pretty = q(hotkey::pretty(active.text));
  QString title = pretty, subtitle;
  int colour = 14;
  bool shortcuts = false;
  switch (status_.kind) {
    case Status::Kind::Recording:
      title = QStringLiteral("Press your combo...");
      subtitle = status_.text.empty() ? QStringLiteral("Esc cancels") : q(status_.text);
      colour = status_.text.empty() ? 14 : 18;
      break;
    case Status::Kind::Idle:
      if (check_->takes(s.hotkey)) {
        subtitle = QStringLiteral("The system still uses %1 for its own screenshots. Turn that off under Keyboard "
                                  "Shortcuts, Screenshots.")
                       .arg(pretty);
        colour = 18;
        shortcuts = true;
      } else if (active.registered) {
        subtitle = QStringLiteral("Click to change it");
      } else {
        subtitle = QStringLiteral("%1 is taken by another app. Close it or pick a new combo.").arg(pretty);
        colour = 18;
      }
      break;
    case Status::Kind::Saved:
      subtitle = QStringLiteral("Saved. That's your hotkey from now on.");
      colour = 17;
      break;
    case Status::Kind::Failed:
      subtitle = q(status_.text);
      colour = 18;
      break;
  }
  w.hotkey_button->sync(title, status_.kind == Status::Kind::Recording);
  set_text(w.hotkey_subtitle, subtitle);
  w.hotkey_subtitle->set_colour_slot(colour);
  w.keyboard_shortcuts->setVisible(shortcuts);

  // Saving card.
  w.folder->set(shown_folder(s));
  w.folder_reset->setVisible(!s.save_folder.empty());
  set_text(w.folder_note, folder_note_ ? q(*folder_note_) : QString());
  w.folder_note->setVisible(folder_note_.has_value());
  w.monthly->sync("Monthly folders", s.monthly_folders);
  w.monthly->setProperty("text", s.monthly_folders ? QStringLiteral("On") : QStringLiteral("Off"));
  w.example->set(q(fmt::format("{}.png", naming::file_stem(s.file_name, base::local_now(), "chrome", "Example page"))));

  // Host card.
  w.host_imgur->set_selected(s.host == HostKind::Imgur);
  w.host_catbox->set_selected(s.host == HostKind::Catbox);
  w.host_custom->set_selected(s.host == HostKind::Custom);
  w.imgur->setVisible(s.host == HostKind::Imgur);
  w.catbox->setVisible(s.host == HostKind::Catbox);
  w.custom->setVisible(s.host == HostKind::Custom);
  w.sign_in_none->set_selected(sign_in_ == SignIn::None);
  w.sign_in_bearer->set_selected(sign_in_ == SignIn::Bearer);
  w.sign_in_other->set_selected(sign_in_ == SignIn::Other);
  w.sign_in_none_note->setVisible(sign_in_ == SignIn::None);
  w.header_name_part->setVisible(sign_in_ == SignIn::Other);
  w.token_area->setVisible(sign_in_ != SignIn::None);
  const bool bearer = sign_in_ == SignIn::Bearer;
  w.editor_part->setVisible(editing_);
  w.editor_note->set_text(bearer ? QStringLiteral("Spaces and line breaks are taken out, and a Bearer in front is "
                                                  "removed for you.")
                                 : QStringLiteral("Line breaks are taken out."));
  w.empty_part->setVisible(!editing_ && token_.value.empty());
  w.empty_note->set_text(bearer ? QStringLiteral("Copy the token from your upload host, then")
                                : QStringLiteral("Copy the value from your upload host, then"));
  set_label(w.token_paste, bearer ? QStringLiteral("Paste token") : QStringLiteral("Paste value"));
  w.token_part->setVisible(!editing_ && !token_.value.empty());
  set_text(w.token_preview, q(settings::token_preview(token_.value)));
  std::string sent_as = "Authorization: Bearer";
  if (!bearer) {
    const std::string typed = inputs_.header_name->text();  // trim views into it
    const std::string_view name = base::trim(typed);
    sent_as = name.empty() ? std::string("a header that needs a name") : std::string(name);
  }
  set_text(w.token_count,
           q(fmt::format("{} characters \u00B7 sent as {}", base::char_count(token_.value), sent_as)));
  set_text(w.token_note, token_note_ ? q(*token_note_) : QString());
  w.token_note->setVisible(token_note_.has_value());

  // Text-reading card.
  w.read_text->sync("Read text in captures", s.read_text);
  w.read_text->setProperty("text", s.read_text ? QStringLiteral("On") : QStringLiteral("Off"));
  if (s.read_text) {
    std::string names;
    for (const char* name : ocr::languages()) names += names.empty() ? std::string(name) : fmt::format(", {}", name);
    set_text(w.read_note, q(fmt::format("The system reads the words in each capture, on this computer, so History's "
                                        "search finds them and Copy text takes them. Nothing is sent anywhere. "
                                        "Reads: {}.",
                                        names.empty() ? std::string("nothing yet") : names)));
  } else {
    set_text(w.read_note, QStringLiteral("Off, and what was read has been deleted. Turned back on, every capture is "
                                         "read again."));
  }

  // Appearance card.
  for (auto& [key, pill] : w.themes) pill->set_selected(s.theme == key);
  w.animations->sync("Animations", s.animations);
  w.animations->setProperty("text", s.animations ? QStringLiteral("On") : QStringLiteral("Off"));
  if (kit::MOTION.load(std::memory_order_relaxed))
    set_text(w.motion_note, QStringLiteral("The cards in the corner, the menus and the switches slide as they come and "
                                           "go. Taking a screenshot never waits for them."));
  else if (!s.animations)
    set_text(w.motion_note, QStringLiteral("Everything appears where it belongs instead of sliding there."));
  else
    set_text(w.motion_note, QStringLiteral("The system has its animation effects turned off, so Quarlox holds still "
                                           "whatever this is set to."));
  w.glass_off->set_selected(s.glass == Glass::Off);
  w.glass_subtle->set_selected(s.glass == Glass::Subtle);
  w.glass_strong->set_selected(s.glass == Glass::Strong);
  const QString glass_tail = QStringLiteral(" The glass is a picture of the screen taken as a card appears, never saved.");
  switch (s.glass) {
    case Glass::Off: set_text(w.glass_note, QStringLiteral("The cards in the corner are solid panels.")); break;
    case Glass::Subtle:
      set_text(w.glass_note,
               QStringLiteral("The cards in the corner show a soft, tinted blur of what is behind them.") + glass_tail);
      break;
    case Glass::Strong:
      set_text(w.glass_note, QStringLiteral("Bright frosted glass: the colours behind the cards come through and the "
                                            "capture floats on it.") +
                                 glass_tail);
      break;
  }

  // Startup card.
  const bool on = autostart_.kind == platform::Autostart::Kind::ThisApp;
  w.autostart->sync("Open at login", on);
  w.autostart->setProperty("text", on ? QStringLiteral("On") : QStringLiteral("Off"));
  std::optional<QString> startup;
  int startup_colour = 14;
  if (startup_note_) {
    startup = q(*startup_note_);
    startup_colour = 18;
  } else if (autostart_.kind == platform::Autostart::Kind::Other) {
    const QString path = q(autostart_.program);
    if (QFileInfo(path).isFile()) {
      startup = QStringLiteral("The system starts another copy of Quarlox when you sign in: %1. Turn on Open at login "
                               "to start this one instead.")
                    .arg(path);
    } else {
      startup = QStringLiteral("The system tries to start a copy of Quarlox that is no longer there: %1. Anything put "
                               "at that path later would start when you sign in. Click Open at login to clear it.")
                    .arg(path);
      startup_colour = 18;
    }
  }
  set_text(w.startup_note, startup.value_or(QString()));
  w.startup_note->set_colour_slot(startup_colour);
  w.startup_note->setVisible(startup.has_value());

  // Footer.
  const std::optional<Offer> offer = update_hooks().offer ? update_hooks().offer() : std::nullopt;
  w.update->setVisible(offer && !offer->installing);
  w.updating->setVisible(offer && offer->installing);
  if (offer) {
    set_label(w.update, q(fmt::format("Update to {}", offer->version)));
    set_text(w.updating, q(fmt::format("Updating to {}...", offer->version)));
  }
}

#ifdef QUARLOX_TEST_BUILD

namespace {

// A plain window titled "Quarlox" holding one page, as the main window will.
class PageWindow : public QWidget {
 public:
  PageWindow() {
    setObjectName(QStringLiteral("settings-window"));
    setWindowTitle(QStringLiteral("Quarlox"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page = SettingsPage::new_(this);
    layout->addWidget(page);
  }
  QPointer<SettingsPage> page;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (page) page->cancel();
    QWidget::closeEvent(e);
  }
};

QPointer<PageWindow> test_window;

}  // namespace

void register_test_commands() {
  instance::register_test_command("settings-window", [](const std::string& size) {
    if (!test_window) {
      test_window = new PageWindow();
      test_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    int width = 1180, height = 780;
    if (!size.empty()) std::sscanf(size.c_str(), "%dx%d", &width, &height);
    test_window->resize(width, height);
    test_window->show();
    test_window->raise();
    test_window->activateWindow();
    paths::log("settings window shown");
  });
  instance::register_test_command("settings-window-tab", [](const std::string&) {
    if (test_window && test_window->page) test_window->page->cancel();
  });
}

#endif

}  // namespace settings_page
