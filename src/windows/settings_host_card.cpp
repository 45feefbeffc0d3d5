/*
 * Lays out the parts of all three hosts once in build; after that, render only shows, hides and
 * relabels them. The helpers fill the Card they get by reference with the pointers render needs,
 * and the Card owns none of those widgets. A host toggle writes the settings directly, while the
 * sign-in and token buttons call the page's Actions, because that state lives in the page. The
 * card remembers nothing itself, so render has to run again after the settings or the page's state
 * change.
 */
#include "windows/settings_host_card.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "base/text.h"
#include "kit/text_input.h"
#include "services/platform.h"
#include "windows/settings_values.h"
#include "windows/settings_widgets.h"

using settings::HostKind;
using settings::Settings;
using settings::SignIn;

namespace settings_host_card {

using namespace settings_widgets;
using settings_page::State;
using theme::Opaque;

namespace {

// Changes only the stored setting and leaves the card alone. The page watches the settings and
// renders on a change, which moves the selection and swaps the visible host part.
void set_host(HostKind h) {
  (void)settings::update([h](Settings& s) { s.host = h; });
}

// The page makes the client ID field, reads it back and stores its text; this part only gives it a
// place.
QWidget* imgur_part(QWidget* parent, text_input::TextInput* client_id) {
  QWidget* part = column(parent, 12);
  add(part, field("Client ID", client_id));
  add(part, kit::note(QStringLiteral("Free. Sign in at %1 first, or the page below just opens the homepage. Choose "
                                     "\"Anonymous usage without user authorization\", then paste the Client ID here.")
                          .arg(QString::fromLatin1(IMGUR_SITE))));
  QWidget* register_row = row(part, 4);
  add_button(register_row, QStringLiteral("imgur-register"), QStringLiteral("Get a client ID"),
             [] { platform::open_link(IMGUR_REGISTER); });
  // The stretch takes the spare width, so the button stays at the left. The cast relies on row
  // giving its widget a QHBoxLayout.
  static_cast<QHBoxLayout*>(register_row->layout())->addStretch(1);
  add(part, register_row);
  return part;
}

QWidget* catbox_part(QWidget* parent, text_input::TextInput* user_hash) {
  QWidget* part = column(parent, 12);
  add(part, field("User hash", user_hash));
  add(part, kit::note("Works with no account. A user hash keeps the uploads on your Catbox account."));
  return part;
}

// The open editor: the text, how it will be cleaned, Cancel and Save.
QWidget* editor_part(Card& c, QWidget* parent, text_input::TextInput* editor, const Actions& actions) {
  QWidget* part = column(parent, 8);
  add(part, editor);
  QWidget* editor_row = row(part, 8);
  // Starts empty because the wording depends on the sign-in kind, which render fills in. Its
  // stretch of 1 gives it the width that the two buttons leave.
  c.editor_note = kit::note("");
  c.editor_note->setMinimumWidth(180);
  add(editor_row, c.editor_note, 1);
  add_button(editor_row, QStringLiteral("token-cancel"), QStringLiteral("Cancel"), actions.close_editor);
  add_button(editor_row, QStringLiteral("token-save"), QStringLiteral("Save"), actions.save);
  add(part, editor_row);
  return part;
}

// No token yet: Paste or Type it in.
QWidget* empty_part(Card& c, QWidget* parent, const Actions& actions) {
  auto* part = new Box(std::nullopt, parent);
  auto* layout = new QVBoxLayout(part);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  // This note and the Paste button say token or value depending on the sign-in kind. Render words
  // both, so both are kept in the Card, while the Type button beside them has a fixed label and is
  // not.
  c.empty_note = kit::note("");
  layout->addWidget(c.empty_note, 0, Qt::AlignHCenter);
  QWidget* buttons = row(part, 6);
  c.token_paste = kit::ghost_button("token-paste", "Paste token", actions.paste);
  add(buttons, c.token_paste);
  add_button(buttons, QStringLiteral("token-type"), QStringLiteral("Type it in"), actions.open_editor);
  layout->addWidget(buttons, 0, Qt::AlignHCenter);
  return part;
}

// A token: its masked preview, its length and header, and what can be done
// with it. The text takes the free width; the buttons stand beside it while
// they fit and move below it when they do not, wrapping among themselves.
QWidget* token_part(Card& c, QWidget* parent, const Actions& actions) {
  auto* part = new Box(Opaque::Field, parent);
  part->setObjectName(QStringLiteral("token-box"));
  auto* layout = new kit::FlowLayout(part, 10, 10);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->add(new TokenDot(part));
  QWidget* text = column(part, 2);
  text->setMinimumWidth(160);
  c.token_preview = new kit::Text("", kit::text_style::BODY);
  c.token_preview->setObjectName(QStringLiteral("token-preview"));
  add(text, c.token_preview);
  c.token_count = kit::note("");
  c.token_count->setObjectName(QStringLiteral("token-count"));
  add(text, c.token_count);
  layout->add(text, true);
  QWidget* buttons = row(part, 6, true);
  buttons->setObjectName(QStringLiteral("token-buttons"));
  add_button(buttons, QStringLiteral("token-edit"), QStringLiteral("View or edit"), actions.open_editor);
  add_button(buttons, QStringLiteral("token-replace"), QStringLiteral("Replace from clipboard"), actions.paste);
  add_button(buttons, QStringLiteral("token-remove"), QStringLiteral("Remove"), actions.remove);
  layout->add(buttons);
  // Tells the parent layout that the height depends on the width. Without it, a box whose buttons
  // wrapped onto another line could be given too little height.
  QSizePolicy wraps(QSizePolicy::Preferred, QSizePolicy::Preferred);
  wraps.setHeightForWidth(true);
  part->setSizePolicy(wraps);
  return part;
}

// The custom host's sign-in: the kind, the header name for Other, the token area.
QWidget* sign_in_section(Card& c, QWidget* parent, const settings_page::Inputs& inputs, text_input::TextInput* editor,
                         const Actions& actions) {
  // Builds the widgets for every sign-in kind at once, whatever the current kind is. Changing the
  // kind later is only a matter of visibility, so the fields and the editor keep their widgets and
  // their connections.
  QWidget* sign = column(parent, 8);
  QWidget* sign_row = row(sign, 10, true);
  add(sign_row, kit::caption("Sign-in"));
  QWidget* kinds = row(sign_row, 4, true);
  // The click handler takes its own copy of set_sign_in, since `actions` refers to a parameter of
  // build that is gone by the time anyone clicks. `kinds` is captured by reference, which is fine
  // because kind_toggle itself runs only inside this function.
  auto kind_toggle = [&](const char* id, const char* label, SignIn k) {
    return add_toggle(kinds, QString::fromLatin1(id), QString::fromLatin1(label),
                      [set = actions.set_sign_in, k] { set(k); });
  };
  c.sign_in_none = kind_toggle("sign-in-none", "None", SignIn::None);
  c.sign_in_bearer = kind_toggle("sign-in-bearer", "Bearer token", SignIn::Bearer);
  c.sign_in_other = kind_toggle("sign-in-other", "Other header", SignIn::Other);
  add(sign_row, kinds);
  add(sign, sign_row);
  c.sign_in_none_note = kit::note("Uploads are sent with no sign-in.");
  add(sign, c.sign_in_none_note);
  c.header_name_part = column(sign, 8);
  add(c.header_name_part, field("Header name", inputs.header_name));
  add(c.header_name_part, kit::caption("Header value"));
  add(sign, c.header_name_part);
  c.token_area = column(sign, 8);
  // The editor, the empty box and the token box are three alternatives in one area. All of them
  // are added here, and render leaves exactly one unhidden.
  c.editor_part = editor_part(c, c.token_area, editor, actions);
  add(c.token_area, c.editor_part);
  c.empty_part = empty_part(c, c.token_area, actions);
  add(c.token_area, c.empty_part);
  c.token_part = token_part(c, c.token_area, actions);
  add(c.token_area, c.token_part);
  add(sign, c.token_area);
  // Added to the section and not to token_area, so its visibility depends only on whether the page
  // has a note to show.
  c.token_note = kit::note("");
  c.token_note->setObjectName(QStringLiteral("token-note"));
  c.token_note->set_colour(Opaque::Warning);
  add(sign, c.token_note);
  return sign;
}

QWidget* custom_part(Card& c, QWidget* parent, const settings_page::Inputs& inputs, text_input::TextInput* editor,
                     const Actions& actions) {
  QWidget* part = column(parent, 12);
  add(part, field("Upload URL", inputs.upload_url));
  add(part, field("Name the host expects on the image", inputs.field_name));
  add(part, kit::note("Your host's upload docs say this, often as -F \"file=@image.png\": the word before the = "
                      "goes here. Most hosts want file."));
  add(part, sign_in_section(c, part, inputs, editor, actions));
  add(part, field("Link path in the JSON response", inputs.link_path));
  add(part, kit::note("Sent as a multipart POST. Leave the link path empty if the response is just the link."));
  return part;
}

}  // namespace

// The inputs and the editor must exist already, as they are placed into the parts here. Nothing is
// selected or hidden yet: the card shows a proper state only after the first render.
Card build(const settings_page::Inputs& inputs, text_input::TextInput* editor, Actions actions) {
  Card c;
  c.root = titled_card(QStringLiteral("host-card"), QStringLiteral("Upload host"));
  add(c.root, kit::note("A capture is only ever on your clipboard until you click Upload on its card in the "
                        "corner, or Draw on it first and upload from there."));
  // The toggles carry no state between them. Each writes its own host kind, and render then marks
  // the one that matches, which is what makes them exclusive.
  QWidget* hosts = row(c.root, 4);
  c.imgur_toggle =
      add_toggle(hosts, QStringLiteral("host-imgur"), QStringLiteral("Imgur"), [] { set_host(HostKind::Imgur); });
  c.catbox_toggle =
      add_toggle(hosts, QStringLiteral("host-catbox"), QStringLiteral("Catbox"), [] { set_host(HostKind::Catbox); });
  c.custom_toggle =
      add_toggle(hosts, QStringLiteral("host-custom"), QStringLiteral("Custom"), [] { set_host(HostKind::Custom); });
  static_cast<QHBoxLayout*>(hosts->layout())->addStretch(1);
  add(c.root, hosts);
  c.imgur = imgur_part(c.root, inputs.client_id);
  add(c.root, c.imgur);
  c.catbox = catbox_part(c.root, inputs.user_hash);
  add(c.root, c.catbox);
  c.custom = custom_part(c, c.root, inputs, editor, actions);
  add(c.root, c.custom);
  return c;
}

// Sets every visibility and every changing text from its arguments, with no regard to what was
// shown before. It can therefore be called at any time and as often as needed.
void render(const Card& card, const Settings& s, const State& state) {
  card.imgur_toggle->set_selected(s.host == HostKind::Imgur);
  card.catbox_toggle->set_selected(s.host == HostKind::Catbox);
  card.custom_toggle->set_selected(s.host == HostKind::Custom);
  card.imgur->setVisible(s.host == HostKind::Imgur);
  card.catbox->setVisible(s.host == HostKind::Catbox);
  card.custom->setVisible(s.host == HostKind::Custom);
  // Comes from the page's state and not from the stored settings, which hold only the composed
  // header.
  const SignIn sign_in = state.sign_in;
  card.sign_in_none->set_selected(sign_in == SignIn::None);
  card.sign_in_bearer->set_selected(sign_in == SignIn::Bearer);
  card.sign_in_other->set_selected(sign_in == SignIn::Other);
  card.sign_in_none_note->setVisible(sign_in == SignIn::None);
  card.header_name_part->setVisible(sign_in == SignIn::Other);
  card.token_area->setVisible(sign_in != SignIn::None);
  // From here on, whatever is not Bearer gets the wording for Other. With None that wording is set
  // too, but it stays unseen because token_area is hidden.
  const bool bearer = sign_in == SignIn::Bearer;
  card.editor_part->setVisible(state.editing);
  card.editor_note->set_text(bearer ? QStringLiteral("Spaces and line breaks are taken out, and a Bearer in front is "
                                                     "removed for you.")
                                    : QStringLiteral("Line breaks are taken out."));
  const std::string& value = state.token.value;
  // Editing wins over the value: while the editor is open both boxes are hidden. Otherwise an
  // empty value shows this box and a non-empty one shows the token box.
  card.empty_part->setVisible(!state.editing && value.empty());
  card.empty_note->set_text(bearer ? QStringLiteral("Copy the token from your upload host, then")
                                   : QStringLiteral("Copy the value from your upload host, then"));
  set_label(card.token_paste, bearer ? QStringLiteral("Paste token") : QStringLiteral("Paste value"));
  card.token_part->setVisible(!state.editing && !value.empty());
  // Outside the editor the token appears only through token_preview, so the full value must not be
  // put into this text.
  set_text(card.token_preview, q(settings::token_preview(value)));
  std::string sent_as = "Authorization: Bearer";
  if (!bearer) {
    // The name as it will be sent, not as typed.
    const std::string cleaned = settings_values::header_name(state.inputs.header_name->text());
    // `name` is a view into `cleaned`, which therefore has to stay alive until the name is copied
    // into sent_as. A name that is blank after trimming is replaced by words saying that one is
    // needed.
    const std::string_view name = base::trim(cleaned);
    sent_as = name.empty() ? std::string("a header that needs a name") : std::string(name);
  }
  // A value of 40 characters reads "40 characters · sent as Authorization: Bearer" for Bearer. For
  // Other with the name X-API-Key it ends in "sent as X-API-Key".
  set_text(card.token_count, q(fmt::format("{} characters \u00B7 sent as {}", base::char_count(value), sent_as)));
  set_text(card.token_note, state.token_note ? q(*state.token_note) : QString());
  card.token_note->setVisible(state.token_note.has_value());
}

}  // namespace settings_host_card
