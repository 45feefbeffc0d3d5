/*
 * Owns the state behind the settings cards and redraws all of them from it in render. Text fields
 * flow through sync_inputs into the stored settings, and a settings change comes back through a
 * watcher that renders again. The token takes a separate path: its editor's text reaches the
 * settings only when it is saved. A hotkey recording runs from begin_recording through key_pressed
 * to finish or cancel, and a generation counter keeps a late time-out from ending a newer
 * recording. Losing the window's activation ends a recording and masks the token editor.
 */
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
#include "kit/kit.h"
#include "kit/text_input.h"
#include "services/session.h"
#include "services/hotkey.h"
#include "services/log.h"
#include "windows/settings_appearance_card.h"
#include "windows/settings_footer.h"
#include "windows/settings_host_card.h"
#include "windows/settings_hotkey_card.h"
#include "windows/settings_saving_card.h"
#include "windows/settings_startup_card.h"
#include "windows/settings_text_card.h"
#include "windows/settings_values.h"
#include "windows/settings_widgets.h"

#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

using settings::Settings;
using settings::SignIn;
using settings::SignInReading;
using text_input::TextInput;

namespace settings_page {

using namespace settings_widgets;

namespace {

// Twenty seconds. begin_recording reads it when it starts its timer, so a new value applies from
// the next recording on.
int timeout_ms = 20'000;
// Handed to each page's SystemCheck in the constructor, so it has to be set before the page is
// made.
recorder::SystemCheck::Checker system_checker;

// Made on first use and never deleted, so the hooks can still be reached while other static
// objects are being destroyed at exit.
Hooks& update_hooks() {
  static auto* h = new Hooks;
  return *h;
}

}  // namespace

void set_hooks(Hooks hooks) { update_hooks() = std::move(hooks); }

// ---- the widgets ---------------------------------------------------------------

struct SettingsPage::Widgets {
  // The scroll area also serves as the neutral place for the keyboard focus when a recording
  // starts or the token editor closes.
  QScrollArea* body = nullptr;
  QWidget* content = nullptr;
  QVBoxLayout* content_layout = nullptr;
  // The container of the current one or two columns. Arrange replaces it when the number of
  // columns changes; the cards themselves are kept and moved.
  QWidget* arrangement = nullptr;

  settings_hotkey_card::Card hotkey;
  settings_saving_card::Card saving;
  settings_host_card::Card host;
  settings_text_card::Card text;
  settings_appearance_card::Card appearance;
  settings_startup_card::Card startup;
  settings_footer::Footer footer;
};

// ---- construction --------------------------------------------------------------

SettingsPage* SettingsPage::new_(QPointer<QWidget> window) { return new SettingsPage(std::move(window)); }

// The order matters: build hands the inputs and the editor to the cards, so they are made first,
// and render asks check_, so that exists before anything can redraw. The subscriptions come after
// build, when there are widgets to update.
SettingsPage::SettingsPage(QPointer<QWidget> window) : QWidget(window), window_(std::move(window)) {
  setObjectName(QStringLiteral("settings-page"));
  // The sign-in kind and the token come from the stored header.
  const Settings s = settings::global().get();
  const SignInReading reading = settings::read_sign_in(s.custom_header);
  state_.sign_in = reading.choice;
  state_.token.value = reading.value;
  // Starts empty even when a token is stored; open_token_editor puts the token in.
  state_.token.editor = TextInput::new_("Paste or type the token", "");
  state_.token.editor->setObjectName(QStringLiteral("token-editor"));
  state_.token.editor->set_max_chars(settings::TOKEN_LIMIT);
  state_.token.editor->set_wraps(true, 3);
  // Each text field starts with its setting; the header name only for Other.
  auto input = [](const char* id, std::string_view placeholder, std::string_view text) {
    TextInput* t = TextInput::new_(placeholder, text);
    t->setObjectName(QString::fromLatin1(id));
    t->set_max_chars(settings::TEXT_LIMIT);
    return t;
  };
  Inputs& in = state_.inputs;
  in.file_name = input("file-name", "{date}_{time}_{window}", s.file_name);
  in.client_id = input("client-id", "Paste your client ID", s.imgur_client_id);
  in.user_hash = input("user-hash", "Optional", s.catbox_userhash);
  in.upload_url = input("upload-url", settings_host_card::UPLOAD_URL_EXAMPLE, s.custom_url);
  in.field_name = input("field-name", "file", s.custom_field);
  in.header_name = input("header-name", "X-API-Key", reading.choice == SignIn::Other ? reading.name : "");
  in.link_path = input("link-path", "data.link", s.custom_link_path);

  check_ = std::make_unique<recorder::SystemCheck>(
      this, [this] { render(); }, system_checker);
  // Catches keys on the whole window when there is one, otherwise on the page alone.
  catcher_ = new recorder::Catcher(
      window_ ? window_.data() : this, [this](const recorder::KeyPress& p) { key_pressed(p); }, this);
  build();

  // The page redraws when the settings, the hotkey or the offered update
  // change, and follows its window's activation; every text field writes
  // its setting as it changes.
  subscriptions_.push_back(settings::global().watch([this](const Settings&) { render(); }));
  subscriptions_.push_back(hotkey::global().watch([this](const hotkey::Active&) { render(); }));
  if (update_hooks().observe) subscriptions_.push_back(update_hooks().observe([this] { render(); }));
  if (window_) window_->installEventFilter(this);
  for (TextInput* t : text_fields()) {
    connect(t, &TextInput::notified, this, [this] { sync_inputs(); });
    // Keeps the field's text as it was at the refusal. Render compares it with the current text to
    // decide when the note may go.
    connect(t, &TextInput::refused, this, [this, t] {
      state_.refused = Refused{t, t->text()};
      render();
    });
  }
  // The editor is not among text_fields, so its refusal is shown in the card's token note instead
  // of under a field.
  connect(state_.token.editor, &TextInput::refused, this, [this] {
    state_.token_note = settings_values::too_long(settings::TOKEN_LIMIT);
    render();
  });
  state_.autostart = session::autostart();
  mask_editor(!window_active());
  render();
}

SettingsPage::~SettingsPage() {
  // Goes first because cancel registers the hotkey again, and a notification from that should no
  // longer redraw this page.
  subscriptions_.clear();
  cancel();
  // The children go after this: a focused field that loses its focus on the
  // way out must not reach the page any more.
  *alive_ = false;
  for (TextInput* t : text_fields()) disconnect(t, nullptr, this, nullptr);
}

// The token editor is left out on purpose: its text must not be written to the settings while it
// is being typed.
std::vector<TextInput*> SettingsPage::text_fields() const {
  const Inputs& in = state_.inputs;
  return {in.file_name, in.client_id, in.user_hash, in.upload_url, in.field_name, in.header_name, in.link_path};
}

QWidget* SettingsPage::focus_widget() { return w_->body; }

// Without a window this is false, so the editor counts as inactive and is masked.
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
  // The content follows the width of the scroll area, and with no horizontal bar the cards have to
  // wrap instead of running off the side.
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

  w.hotkey = settings_hotkey_card::build([this] { begin_recording(); });
  w.saving = settings_saving_card::build(state_.inputs.file_name,
                                         {.browse = [this] { choose_folder(); },
                                          .reset =
                                              [this] {
                                                // Cleared before the update, so that the redraw the
                                                // update sets off no longer shows the old note.
                                                state_.folder_note.reset();
                                                (void)settings::update([](Settings& s) { s.save_folder.clear(); });
                                              }});
  w.host = settings_host_card::build(state_.inputs, state_.token.editor,
                                     {.set_sign_in = [this](SignIn k) { set_sign_in(k); },
                                      .open_editor = [this] { open_token_editor(); },
                                      .close_editor = [this] { close_token_editor(); },
                                      .save = [this] { save_token(); },
                                      .paste = [this] { paste_token(); },
                                      .remove = [this] { remove_token(); }});
  w.text = settings_text_card::build();
  w.appearance = settings_appearance_card::build();
  // Reads the state at the time of the click. If this app already starts at login the click turns
  // that off; any other kind turns it on.
  w.startup = settings_startup_card::build(
      [this] { set_autostart(state_.autostart.kind != session::Autostart::Kind::ThisApp); });
  w.footer = settings_footer::build([] {
    // Looks the hook up on each click, so hooks set after the page was built work too. Without one
    // the click does nothing.
    if (update_hooks().install) update_hooks().install();
  });
  arrange();
}

// Places the cards in one column below 900 px of window width, else in two.
void SettingsPage::arrange() {
  // A width of 899 gives one column and 900 gives two. Every resize and every render comes through
  // here, so the return below keeps the cards in place unless the count has changed.
  const bool two = window_width() >= 900;
  if (arranged_ && two == two_columns_) return;
  arranged_ = true;
  two_columns_ = two;
  Widgets& w = *w_;
  w.content->setMaximumWidth(two ? 1040 : 620);
  auto* next = new QWidget(w.content);
  next->setObjectName(two ? QStringLiteral("settings-two-columns") : QStringLiteral("settings-one-column"));
  // Qt hides a widget when its parent changes, so each card is shown again after the move. The
  // stretch at the end keeps the cards together at the top.
  auto place = [](QWidget* col, std::initializer_list<QWidget*> cards) {
    for (QWidget* c : cards) {
      c->setParent(col);
      static_cast<QVBoxLayout*>(col->layout())->addWidget(c);
      c->show();
    }
    static_cast<QVBoxLayout*>(col->layout())->addStretch(1);
  };
  w.footer.root->setContentsMargins(two ? 4 : 0, 0, two ? 4 : 0, 0);
  if (two) {
    auto* h = new QHBoxLayout(next);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    QWidget* left = column(next, 12);
    QWidget* right = column(next, 12);
    left->setObjectName(QStringLiteral("settings-left"));
    right->setObjectName(QStringLiteral("settings-right"));
    place(left, {w.hotkey.root, w.saving.root, w.appearance.root, w.footer.root});
    place(right, {w.host.root, w.text.root, w.startup.root});
    // Ignored makes the layout disregard the columns' size hints, so equal stretch means equal
    // width. With the content at its full 1040, the margins take 36 and the gap 12, which leaves
    // 496 for each column.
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
    for (QWidget* c :
         {w.hotkey.root, w.saving.root, w.host.root, w.text.root, w.appearance.root, w.startup.root, w.footer.root}) {
      c->setParent(next);
      v->addWidget(c);
      c->show();
    }
  }
  // The old container goes only after the cards have moved to the new one. As its children they
  // would be deleted along with it.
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

// Only observes the window: the events are passed on to the base class and are not consumed here.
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
    // Start at login may have been changed outside the app while the window was inactive, so it is
    // read afresh.
    read_autostart();
    // The desktop's reduce-motion setting may have changed meanwhile: the
    // animation note follows at once.
    const bool motion = kit::MOTION.load(std::memory_order_relaxed);
    kit::apply_motion();
    if (motion != kit::MOTION.load(std::memory_order_relaxed)) render();
    if (state_.token.editor->masked()) mask_editor(false);
  } else {
    // A hotkey recording never outlives the window's activation; a key that
    // another program's grab took away just before is judged first, so that
    // its verdict (taken) is what stays.
    if (auto grabbed = catcher_->take_grabbed()) key_pressed(*grabbed);
    cancel();
    if (!state_.token.editor->masked()) mask_editor(true);
  }
}

// The probe of the test builds sees the bullets of a masked editor, and
// nothing of an unmasked one (its text is a secret).
void SettingsPage::mask_editor(bool masked) {
  // The mask has to be set first, because display_text depends on it. The property is a snapshot,
  // so this must be called again after the editor's text is replaced.
  state_.token.editor->set_masked(masked);
  state_.token.editor->setProperty("text", masked ? QVariant(q(state_.token.editor->display_text())) : QVariant());
}

// ---- the text fields -------------------------------------------------------------

void SettingsPage::sync_inputs() {
  // Starts from a copy of the stored settings and replaces only what the text fields and the
  // sign-in hold. Host, folder and the other settings pass through unchanged.
  const Settings& now = settings::global().get();
  Settings candidate = now;
  candidate.file_name = state_.inputs.file_name->text();
  candidate.imgur_client_id = state_.inputs.client_id->text();
  candidate.catbox_userhash = state_.inputs.user_hash->text();
  candidate.custom_url = state_.inputs.upload_url->text();
  candidate.custom_field = state_.inputs.field_name->text();
  candidate.custom_link_path = state_.inputs.link_path->text();
  // The stored header is one string, put together from the kind, the name and the saved token.
  // That is why the token operations call sync_inputs as well.
  candidate.custom_header =
      settings_values::compose_header(state_.sign_in, state_.inputs.header_name->text(), state_.token.value);
  // Without a difference nothing is written, so no needless change notification is set off.
  if (candidate == now) return;
  (void)settings::update([&](Settings& s) { s = candidate; });
}

// ---- the recorder ----------------------------------------------------------------

void SettingsPage::set_timeout_ms(int ms) { timeout_ms = ms; }
void SettingsPage::set_system_check(recorder::SystemCheck::Checker checker) { system_checker = std::move(checker); }

void SettingsPage::begin_recording() {
  // A second click on the hotkey button ends the recording it started.
  if (state_.status.kind == Status::Kind::Recording) {
    cancel();
    return;
  }
  // The old hotkey stays quiet while the keys of the new one are caught.
  hotkey::suspend();
  paths::log("recording started");
  state_.status = {Status::Kind::Recording, {}};
  // Each start and each end of a recording raises the number. If this one gets 5 and finishes, the
  // counter stands at 6, and the timer, still holding 5, leaves whatever runs then alone.
  const uint64_t g = ++state_.generation;
  catcher_->start();
  // Takes the focus out of any text field, so that the combo is not typed into it.
  w_->body->setFocus(Qt::OtherFocusReason);
  // The recording ends by itself after the time-out. A precise timer: a
  // coarse one may fire up to 5% early.
  QTimer::singleShot(timeout_ms, Qt::PreciseTimer, this, [this, g] {
    if (state_.generation == g) cancel();
  });
  render();
}

// Returns true when the press ended the recording, and false when none was running or it goes on.
bool SettingsPage::key_pressed(const recorder::KeyPress& press) {
  if (state_.status.kind != Status::Kind::Recording) return false;
  const recorder::Verdict verdict = recorder::judge(press);
  if (auto* hint = std::get_if<recorder::Hint>(&verdict)) {
    // The recording goes on with the hint shown. The generation stays the same, so a wrong key
    // does not extend the time-out.
    state_.status = {Status::Kind::Recording, std::string(hint->text)};
    render();
    return false;
  }
  if (std::holds_alternative<recorder::Cancel>(verdict)) {
    cancel();
    return true;
  }
  // Hint and Cancel are dealt with above, so only a Take may be left; std::get throws on anything
  // else.
  finish(std::get<recorder::Take>(verdict).spec, press.held_elsewhere);
  return true;
}

void SettingsPage::finish(const std::string& spec, bool held_elsewhere) {
  ++state_.generation;
  catcher_->stop();
  // A combo that is held elsewhere is not tried at all: the status becomes Failed with the message
  // from refuse_taken.
  if (held_elsewhere) {
    state_.status = {Status::Kind::Failed, hotkey::refuse_taken(spec)};
  } else {
    state_.status = {Status::Kind::Saved, {}};  // before the change: its notifications redraw the page
    // `change` returns a message only when it fails, and that replaces the Saved status set just
    // before.
    if (std::optional<std::string> message = hotkey::change(spec)) state_.status = {Status::Kind::Failed, *message};
  }
  render();
}

void SettingsPage::cancel() {
  // Makes cancel harmless when nothing is being recorded, so the time-out, the destructor and the
  // loss of activation can all call it without checking.
  if (state_.status.kind != Status::Kind::Recording) return;
  paths::log("recording cancelled");
  ++state_.generation;
  catcher_->stop();
  state_.status = {Status::Kind::Idle, {}};
  // Undoes the suspend from begin_recording and registers the current hotkey again. Leaving this
  // out would keep the old hotkey silent after a cancelled recording.
  hotkey::global().quiet().suspended = false;
  (void)hotkey::register_current();
  render();
}

// ---- the token ------------------------------------------------------------------

void SettingsPage::close_if_editing() {
  if (!state_.editing) return;
  state_.editing = false;
  // Empties the editor so that the token does not stay behind in a hidden widget. The mask_editor
  // call keeps the current masking and only refreshes the property for the new text.
  state_.token.editor->set_text("");
  mask_editor(state_.token.editor->masked());
  w_->body->setFocus(Qt::OtherFocusReason);
}

// The text goes in before mask_editor, which takes its snapshot from it. The focus comes last,
// after render has made the editor visible.
void SettingsPage::open_token_editor() {
  state_.token.editor->set_text(state_.token.value);
  mask_editor(!window_active());
  state_.editing = true;
  state_.token_note.reset();
  render();
  state_.token.editor->setFocus(Qt::OtherFocusReason);
}

void SettingsPage::close_token_editor() {
  // The saved token is left as it was, since only the editor's text is dropped.
  close_if_editing();
  state_.token_note.reset();
  render();
}

void SettingsPage::save_token() {
  // Must read the editor before close_if_editing empties it. If cleaning leaves nothing, the value
  // becomes empty and the card goes back to the empty box.
  state_.token.value = settings::clean_token(state_.token.editor->text(), state_.sign_in);
  close_if_editing();
  state_.token_note.reset();
  render();
  sync_inputs();
}

void SettingsPage::paste_token() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  // The clipboard may offer no data at all or data without text; both count as empty text.
  const std::string text = data && data->hasText() ? data->text().toStdString() : std::string();
  std::string cleaned = settings::clean_token(text, state_.sign_in);
  // Also covers text of which the cleaning leaves nothing. Here and at the limit below, the
  // earlier token stays in place.
  if (cleaned.empty()) {
    state_.token_note = "Your clipboard has no text in it. Copy the token, then press Paste again.";
    render();
    return;
  }
  // Counted after cleaning, so characters that cleaning removes do not use up the limit. Exactly
  // TOKEN_LIMIT characters are still accepted.
  if (base::char_count(cleaned) > settings::TOKEN_LIMIT) {
    state_.token_note = settings_values::too_long(settings::TOKEN_LIMIT);
    render();
    return;
  }
  state_.token.value = std::move(cleaned);
  close_if_editing();
  state_.token_note.reset();
  render();
  sync_inputs();
}

void SettingsPage::remove_token() {
  state_.token.value.clear();
  close_if_editing();
  state_.token_note.reset();
  render();
  sync_inputs();
}

void SettingsPage::set_sign_in(SignIn kind) {
  // The token value is kept across kinds: going from Bearer to None and back shows it again while
  // the page lives. Unsaved text in the editor is dropped.
  state_.sign_in = kind;
  close_if_editing();
  state_.token_note.reset();
  render();
  sync_inputs();
}

// ---- the folder, start at login ----------------------------------------------------

void SettingsPage::choose_folder() {
  auto* dialog = new QFileDialog(window_ ? window_.data() : this);
  dialog->setObjectName(QStringLiteral("folder-prompt"));
  dialog->setWindowTitle(QStringLiteral("Choose the screenshots folder"));
  // The dialog is opened without blocking and outlives this function. It deletes itself on
  // closing, and the choice arrives through fileSelected; closing it without a choice changes
  // nothing.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save screenshots here"));
  const QString shown = settings_saving_card::shown_folder(settings::global().get());
  // Opens at the folder in use if that exists, otherwise at the home folder.
  dialog->setDirectory(QFileInfo(shown).isDir() ? shown : QDir::homePath());
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& chosen) { take_folder(chosen); });
  dialog->open();
}

void SettingsPage::take_folder(const QString& chosen) {
  // Gives nothing for a folder that cannot be stored. The setting then stays as it is and the note
  // says why.
  std::optional<std::string> folder = settings_values::storable_folder(chosen);
  if (!folder) {
    state_.folder_note = std::string(settings_values::FOLDER_REFUSED);
    render();
    return;
  }
  state_.folder_note.reset();
  (void)settings::update([&](Settings& s) { s.save_folder = *folder; });
  render();
}

void SettingsPage::set_autostart(bool on) {
  paths::log(fmt::format("start at login turned {} in Settings", on ? "on" : "off"));
  if (auto set = session::set_start_at_login(on); !set) {
    paths::log(fmt::format("could not change starting at login: {:#}", set.error()));
    state_.startup_note = "The system would not save that. The log has the details.";
  } else {
    state_.startup_note.reset();
  }
  // Asks the system again instead of assuming `on`, so after a failure the switch shows what is
  // really in force.
  state_.autostart = session::autostart();
  render();
}

void SettingsPage::read_autostart() {
  session::Autostart now = session::autostart();
  if (now == state_.autostart) return;
  state_.autostart = std::move(now);
  render();
}

// ---- render ---------------------------------------------------------------------

void SettingsPage::render() {
  // Callbacks can ask for a redraw before build has made the widgets or while the page is being
  // destroyed; both are ignored.
  if (!w_ || !*alive_) return;
  Widgets& w = *w_;
  const Settings& s = settings::global().get();
  arrange();
  settings_hotkey_card::render(w.hotkey, state_.status, hotkey::global().get(), check_->takes(s.hotkey));
  // A refusal note from the page has priority. The UTF-8 note goes only into this local copy, so
  // it is worked out anew on each render and disappears once the folder is fine.
  std::optional<std::string> folder_note = state_.folder_note;
  if (!folder_note && !base::is_utf8(s.folder_for(base::local_now()).native()))
    folder_note = std::string(settings_values::FOLDER_NOT_UTF8);
  settings_saving_card::render(w.saving, s, folder_note);
  settings_host_card::render(w.host, s, state_);
  settings_text_card::render(w.text, s);
  settings_appearance_card::render(w.appearance, s);
  settings_startup_card::render(w.startup, state_.autostart, state_.startup_note);
  // A refused field says why until its text changes.
  if (state_.refused && state_.refused->input->text() != state_.refused->text) state_.refused.reset();
  // Goes through all fields, so that a field whose refusal is over gets its note removed. At most
  // one field has a note, the one refused last.
  for (TextInput* t : text_fields())
    sync_field_note(t, state_.refused && state_.refused->input == t
                           ? std::optional<QString>(q(settings_values::too_long(settings::TEXT_LIMIT)))
                           : std::nullopt);
  settings_footer::render(w.footer, update_hooks().offer ? update_hooks().offer() : std::nullopt);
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
  // Turns null when the page is deleted, which closeEvent and the tab command check.
  QPointer<SettingsPage> page;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (page) page->cancel();
    QWidget::closeEvent(e);
  }
};

// The window deletes itself on closing and this pointer then turns null, so the next command makes
// a new window; until then the open one is reused.
QPointer<PageWindow> test_window;

}  // namespace

void register_test_commands() {
  instance::register_test_command("settings-window", [](const std::string& size) {
    if (!test_window) {
      test_window = new PageWindow();
      test_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    int width = 1180, height = 780;
    // "1000x700" sets both numbers and "1000" only the width. Whatever does not parse keeps its
    // default of 1180 or 780.
    if (!size.empty()) std::sscanf(size.c_str(), "%dx%d", &width, &height);
    test_window->resize(width, height);
    test_window->show();
    test_window->raise();
    test_window->activateWindow();
    paths::log("settings window shown");
  });
  instance::register_test_command("settings-window-tab", [](const std::string&) {
    // Ends a running recording and leaves the window open. Without a window it does nothing.
    if (test_window && test_window->page) test_window->page->cancel();
  });
}

#endif

}  // namespace settings_page
