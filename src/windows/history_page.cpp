/*
 * Shows the history as a filter bar, a grid of captures and a picture pane with details and menus,
 * all drawn from one history_model::State. Handlers for keys, clicks and menus change that state
 * and call notify, which gathers the changes into one posted render. Render refreshes the shown
 * list first, then settles the active capture, then feeds the widgets; the grid reads its cells
 * back from the page while painting. File checks and image copies run on worker threads and come
 * back to the page's thread before they touch the state. An event filter on the application gives
 * the page its keys ahead of the search field and closes menus on a press elsewhere.
 */
#include "windows/history_page.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrent>
#include <cmath>
#include <fmt/format.h>
#include <sys/stat.h>

#include "annotate/annotate.h"
#include "base/text.h"
#include "base/time.h"
#include "capture/clipboard.h"
#include "capture/paste_queue.h"
#include "kit/edged.h"
#include "kit/kit.h"
#include "kit/text_input.h"
#include "library/history_upload.h"
#include "library/image_lru.h"
#include "library/ocr.h"
#include "services/log.h"
#include "services/platform.h"
#include "services/settings.h"
#include "services/theme.h"
#include "windows/history_grid.h"
#include "windows/picture_pane.h"

namespace history_page {

using history::Entry;
using history::History;
using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;
namespace model = history_model;

namespace {

const History& store() { return history::global().get(); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// A copy of the capture `id` as the history holds it now, if it still does:
// a handler made at one render runs after later changes.
std::optional<Entry> entry_now(Id id) {
  const Entry* found = store().find(id);
  return found ? std::optional<Entry>(*found) : std::nullopt;
}

// Text a key may type into the search: not blank, no control characters.
bool typeable(const QString& text) {
  // Keys without text, such as bare modifiers, fail here as well as blanks, so a space can't start
  // a search.
  if (text.trimmed().isEmpty()) return false;
  // Checked by whole code points, so a character outside the basic plane is judged once and not as
  // two surrogate halves.
  for (char32_t c : text.toUcs4())
    if (base::is_control(c)) return false;
  return true;
}

}  // namespace

HistoryPage* HistoryPage::new_(std::optional<Id> reveal, QPointer<QWidget> window, QWidget* parent) {
  return new HistoryPage(reveal, std::move(window), parent);
}

HistoryPage::HistoryPage(std::optional<Id> reveal, QPointer<QWidget> owner, QWidget* parent)
    : QWidget(parent), state_(model::initial(reveal, model::Clock::now())), window_(std::move(owner)) {
  setObjectName(QStringLiteral("history-page"));
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Both caches have to exist before build_grid and build_picture_pane run, as these hand the
  // pointers on to their widgets. The 128 is a starting size; render raises it for large windows.
  thumbs_ = image_lru::LruImages::new_(128, this);
  pictures_ = image_lru::LruImages::new_(2, this);
  // A full decode is the one the drawing window takes too.
  pictures_->decoder = image_lru::decode_shared;

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(build_filters_bar());
  // Below the bar one of three shows: the empty history, nothing matching
  // the filters, or the grid beside the picture pane.
  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("history-body"));
  // Set before build_empty_states, which adds its two notes to this layout.
  body_ = new QStackedLayout(body);
  build_empty_states(body);
  main_ = new QWidget(body);
  auto* main_row = new QHBoxLayout(main_);
  main_row->setContentsMargins(0, 0, 0, 0);
  main_row->setSpacing(0);
  main_row->addWidget(build_grid(main_));
  main_row->addWidget(build_picture_pane(main_), 1);
  body_->addWidget(main_);
  root->addWidget(body, 1);

  // The page follows the history, its search field and its window.
  history_sub_ = history::global().watch([this](const History&) { notify(); });
  connect(search_, &text_input::TextInput::notified, this, [this] { search_edited(); });
  // One filter on the application sees the search field's keys before the
  // field does, the window's activation, and every press (for the menus).
  qApp->installEventFilter(this);
  // Called directly and not through notify, so the page is filled in before the constructor
  // returns. It touches every widget built above and therefore comes last.
  render();
}

// The search field and the filter pills, which wrap onto more rows when the
// window is narrow, then the count of shown captures and Clear.
QWidget* HistoryPage::build_filters_bar() {
  toolbar_ = new kit::Edged(Qt::BottomEdge, Translucent::Divider, this);
  toolbar_->setObjectName(QStringLiteral("history-toolbar"));
  auto* bar = new QHBoxLayout(toolbar_);
  // The bottom margin keeps the padding clear of the 1 px divider.
  bar->setContentsMargins(14, 10, 14, 11);
  bar->setSpacing(12);
  auto* filters = new QWidget(toolbar_);
  filters->setObjectName(QStringLiteral("history-filters"));
  // The search field gives way to the pills down to 140 px before they wrap.
  auto* flow = new kit::FlowLayout(filters, 8, 8);
  search_ = text_input::TextInput::new_("Search captures", "", filters);
  search_->setObjectName(QStringLiteral("search"));
  search_->setMinimumWidth(140);
  search_->setMaximumWidth(240);
  flow->add(search_, true);
  // The order has to follow the numbers of Menu: render_toolbar turns an index in pills_ back into
  // a Menu, and render_menus finds the pill by the menu's number.
  for (Menu m : {Menu::Date, Menu::Time, Menu::App, Menu::Uploaded}) {
    auto* pill = new kit::MenuPill(
        QStringLiteral("filter-%1").arg(int(m)), [this, m](QPoint at) { press_pill(m, at); }, filters);
    pills_.push_back(pill);
    flow->add(pill);
  }
  QSizePolicy grow(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The height depends on the width here, because the pills wrap onto more rows as the bar gets
  // narrower.
  grow.setHeightForWidth(true);
  filters->setSizePolicy(grow);
  bar->addWidget(filters, 1);
  auto* counts = new QWidget(toolbar_);
  auto* counts_row = new QHBoxLayout(counts);
  counts_row->setContentsMargins(0, 0, 0, 0);
  counts_row->setSpacing(8);
  count_ = kit::caption("", counts);
  count_->setObjectName(QStringLiteral("history-count"));
  counts_row->addWidget(count_);
  clear_ = kit::ghost_button(
      QStringLiteral("clear-filters"), QStringLiteral("Clear"), [this] { clear_filters(); }, counts);
  counts_row->addWidget(clear_);
  bar->addWidget(counts, 0);
  return toolbar_;
}

// The two notes in place of the grid: no captures at all, and none that
// match the filters (with a way out).
void HistoryPage::build_empty_states(QWidget* body) {
  empty_ = new QWidget(body);
  auto* empty_row = new QVBoxLayout(empty_);
  empty_row->addStretch(1);
  auto* empty_note = kit::note(QStringLiteral("Your screenshots will show up here."), empty_);
  empty_note->setObjectName(QStringLiteral("history-empty"));
  empty_row->addWidget(empty_note, 0, Qt::AlignHCenter);
  empty_row->addStretch(1);
  body_->addWidget(empty_);

  nothing_ = new QWidget(body);
  auto* nothing_col = new QVBoxLayout(nothing_);
  nothing_col->setSpacing(12);
  nothing_col->addStretch(1);
  auto* nothing_note = kit::note(QStringLiteral("Nothing matches."), nothing_);
  nothing_note->setObjectName(QStringLiteral("history-nothing"));
  nothing_col->addWidget(nothing_note, 0, Qt::AlignHCenter);
  nothing_col->addWidget(
      kit::ghost_button(
          QStringLiteral("clear-filters-here"), QStringLiteral("Clear filters"), [this] { clear_filters(); }, nothing_),
      0, Qt::AlignHCenter);
  nothing_col->addStretch(1);
  body_->addWidget(nothing_);
}

// The grid asks the page for its cells by display position, so it shows the
// state as it is at its next paint.
QWidget* HistoryPage::build_grid(QWidget* parent) {
  history_grid::Source source;
  source.count = [this] { return model::shown_count(state_, store()); };
  source.cell = [this](size_t position) {
    history_grid::Cell c;
    const History& h = store();
    const Entry* e = model::at_position(state_, h, position);
    // A position past the end of the list gives a blank cell with id 0 instead of reading beyond
    // it.
    if (!e) return c;
    // The local time is read again when the last reading is over a second old, so painting a
    // screen of cells doesn't ask for it once per cell.
    if (now_stamp_ + std::chrono::seconds(1) < model::Clock::now()) {
      now_ = base::local_now();
      now_stamp_ = model::Clock::now();
    }
    c.id = e->id;
    c.name = e->name();
    c.uploaded = e->url.has_value();
    c.has_thumbnail = h.thumbs.contains(e->id);
    c.when = history::when(e->id, now_);
    if (c.has_thumbnail) c.thumbnail = history::thumbnail_path(e->id).string();
    // From two picks on, the accent border and the badge mark the picks, and the active capture
    // keeps just its background. Below that the border marks the active capture and no badge
    // shows.
    const bool many = state_.picked.size() >= 2;
    // Compares with the id the last render settled on, which saves working out the active capture
    // again for each cell.
    c.active = active_now_ == e->id;
    c.badge = many && state_.picked.contains(e->id);
    c.highlighted = many ? c.badge : c.active;
    return c;
  };
  source.clicked = [this](uint64_t id, Qt::KeyboardModifiers m) { cell_clicked(id, m); };
  source.menu = [this](uint64_t id, QPoint at) { open_menu(id, at); };
  grid_ = new history_grid::Grid(std::move(source), thumbs_, parent);
  grid_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  return grid_;
}

// The picture pane, then the capture's name, time, title and link, its
// actions and the notice line.
QWidget* HistoryPage::build_picture_pane(QWidget* parent) {
  details_ = new kit::Edged(Qt::LeftEdge, Translucent::Divider, parent);
  details_->setObjectName(QStringLiteral("history-details"));
  auto* col = new QVBoxLayout(details_);
  // The extra 1 keeps the padding clear of the divider on the left edge.
  col->setContentsMargins(1 + 14, 14, 14, 14);
  col->setSpacing(12);
  picture_pane::Handlers handlers;
  handlers.zoom = [this](zoom::Step s, std::optional<zoom::Point> anchor, double lines) { zoom_to(s, anchor, lines); };
  handlers.toggle = [this](std::optional<zoom::Point> anchor) { toggle_zoom(anchor); };
  handlers.pan = [this](zoom::Point m, bool press) { pan(m, press); };
  handlers.menu = [this](QPoint at) {
    // The pane shows the pictured capture, so its menu is for that one, even when a newer
    // selection is still waiting to be rendered.
    if (state_.pictured) open_menu(*state_.pictured, at);
  };
  handlers.resized = [this] { notify(); };
  pane_ = new picture_pane::Pane(thumbs_, pictures_, std::move(handlers), details_);
  col->addWidget(pane_, 1);
  header_ = new QWidget(details_);
  auto* head = new QVBoxLayout(header_);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(3);
  auto line = [&](const char* id, const kit::TextStyle& style) {
    auto* l = new kit::Elided(style, true, header_);
    l->setObjectName(QString::fromLatin1(id));
    head->addWidget(l);
    return l;
  };
  name_ = line("capture-name", kit::text_style::HEADING);
  when_ = line("capture-when", kit::text_style::CAPTION);
  title_ = line("capture-title", kit::text_style::DETAIL);
  link_ = line("capture-link", kit::text_style::DETAIL);
  gone_ = new kit::Text(QStringLiteral("The original file is gone. This is its thumbnail."),
                        kit::text_style::DETAIL_WARNING, header_);
  gone_->setObjectName(QStringLiteral("capture-gone"));
  head->addWidget(gone_);
  col->addWidget(header_);
  actions_ = new QWidget(details_);
  actions_->setObjectName(QStringLiteral("history-actions"));
  // Not kept in a variable: the layout belongs to actions_, and render_details reaches it through
  // actions_->layout().
  new kit::FlowLayout(actions_, 8, 8);
  QSizePolicy wrap(QSizePolicy::Preferred, QSizePolicy::Preferred);
  wrap.setHeightForWidth(true);
  actions_->setSizePolicy(wrap);
  col->addWidget(actions_);
  notice_ = new kit::Text("", kit::text_style::DETAIL_SUCCESS, details_);
  notice_->setObjectName(QStringLiteral("history-notice"));
  col->addWidget(notice_);
  return details_;
}

HistoryPage::~HistoryPage() = default;

model::Date HistoryPage::today() const {
  const base::LocalTime t = base::local_now();
  // A tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 becomes 2025 and
  // month 1.
  return {t.tm.tm_year + 1900, uint32_t(t.tm.tm_mon + 1), uint32_t(t.tm.tm_mday)};
}

double HistoryPage::scale() const { return devicePixelRatioF(); }

QPoint HistoryPage::to_page(QPoint window_point) const {
  // mapFrom needs the window to be an ancestor of the page. Once the window is gone the point is
  // passed through as it is.
  return window_ ? mapFrom(window_.data(), window_point) : window_point;
}

void HistoryPage::notify() {
  // The first call posts a render for after the current event and later ones find the flag set, so
  // ten changes in one handler cost one render. Render clears the flag as its first step, so a
  // change made while it runs posts another. With `this` as context the timer is dropped if the
  // page is destroyed.
  if (render_posted_) return;
  render_posted_ = true;
  QTimer::singleShot(0, this, [this] { render(); });
}

// ---- Operations ----

void HistoryPage::reveal(std::optional<Id> id) {
  if (!id) return;
  // The model has emptied the words by now, so when the field reports its new text search_edited
  // finds no change and doesn't reset the selection again.
  if (model::reveal(state_, store(), id, today())) search_->set_text("");
  notify();
}

void HistoryPage::say(std::string text) {
  state_.notice = std::move(text);
  // The number ties the timer to its own message. With one notice at 0 ms and another at 2000 ms,
  // the first timer fires at 2500, sees 2 instead of 1 and leaves the newer text, which goes at
  // 4500.
  const uint64_t n = ++state_.say_count;
  notify();
  QTimer::singleShot(2500, this, [this, n] {
    if (state_.say_count != n) return;
    state_.notice.reset();
    notify();
  });
}

void HistoryPage::start_hurry() {
  // Has to run after select, so that it captures the new count. While captures change faster than
  // every 120 ms each older timer finds a higher count, and the last one alone ends the hurry.
  QTimer::singleShot(120, this, [this, n = state_.select_count] {
    if (state_.select_count != n) return;
    state_.hurrying = false;
    notify();
  });
}

void HistoryPage::clear_filters() {
  model::clear_filters(state_, store(), today());
  search_->set_text("");
  notify();
}

void HistoryPage::search_edited() {
  if (model::search_edited(state_, store(), search_->text(), today())) notify();
}

void HistoryPage::press_pill(Menu menu, QPoint window_point) {
  // The press that closes a menu goes on to the pill under it, which would open the same menu
  // again. The event filter notes the menu and the point, and a match here swallows that press.
  // Taking the note out means it counts once.
  auto closed = std::exchange(state_.menu_closed_at, std::nullopt);
  if (closed && closed->first == menu && closed->second == window_point) return;
  // The rows are made from the history as it is now and stay as they are while the menu is open.
  state_.filter_menu.emplace(menu, model::menu_rows(menu, store().entries));
  notify();
}

void HistoryPage::choose(const model::Choice& choice) {
  model::choose(state_, store(), choice, today());
  notify();
}

void HistoryPage::cell_clicked(Id id, Qt::KeyboardModifiers m) {
  // Takes the keyboard from the search field, so that the arrow keys move through the grid after a
  // click.
  setFocus();
  if (model::click(state_, store(), id, m & Qt::ControlModifier, m & Qt::ShiftModifier, model::Clock::now()))
    start_hurry();
  notify();
}

void HistoryPage::move(long delta, bool extend) {
  bool hurry = false;
  if (model::move_selection(state_, store(), delta, extend, today(), model::Clock::now(), &hurry)) {
    if (hurry) start_hurry();
    notify();
  }
}

void HistoryPage::open_menu(Id id, QPoint window_point) {
  const History& h = store();
  const Entry* e = h.find(id);
  if (!e) return;
  // A right press on one of several picks keeps them all, and the menu then offers the actions for
  // many. Anywhere else the picks are dropped and the menu is for this capture alone.
  if (!(state_.picked.size() >= 2 && state_.picked.contains(id))) {
    state_.picked.clear();
    state_.anchor = id;
    state_.upload_asked.reset();
  }
  // Render closes a capture menu that isn't for the pictured capture, so this one must become
  // active before the menu can stay open.
  if (state_.pictured != id && model::select(state_, id, model::Clock::now())) start_hurry();
  // Each opening starts unconfirmed, so a first press on the delete row asks again.
  state_.delete_asked.reset();
  // A capture known to have neither its file nor a link has nothing to offer:
  // no menu opens, not even for one frame.
  if (model::has_file(state_, id) || e->url) state_.capture_menu.emplace(id, window_point);
  else state_.capture_menu.reset();
  notify();
}

void HistoryPage::act_on_picked(model::Picked action) {
  const History& h = store();
  // These are copies, and picks that the filters hide are left out, so the number can be lower
  // than the one in the caption.
  std::vector<Entry> entries = model::picked_entries(state_, h);
  switch (action) {
    case model::Picked::CopyImages: copy_images(entries); break;
    case model::Picked::CopyLinks: copy_links(entries); break;
    case model::Picked::Upload: {
      // Captures with a link, or already on their way, are skipped, so pressing Upload twice
      // doesn't send one twice.
      std::vector<Entry> todo;
      for (Entry& e : entries)
        if (!e.url && !h.uploading.contains(e.id)) todo.push_back(std::move(e));
      if (todo.empty()) {
        say("Those are all uploaded already");
      } else if (todo.size() <= 10 || state_.upload_asked == todo.size()) {
        state_.upload_asked.reset();
        for (const Entry& e : todo) history::upload_saved(e, settings::global().get());
        say(fmt::format("Uploading {}", todo.size()));
      } else {
        state_.upload_asked = todo.size();
        say(fmt::format("Press Upload again to upload all {}. Anyone with a link can see it.", todo.size()));
      }
      break;
    }
    case model::Picked::ClearSelection:
      state_.picked.clear();
      state_.upload_asked.reset();
      break;
  }
  notify();
}

void HistoryPage::copy_image(const std::filesystem::path& path) {
  // The copying runs on a worker with its own copy of the path. Giving `this` to then brings the
  // answer back to the page's thread and drops it if the page is destroyed first.
  QtConcurrent::run([path] { return output::copy_saved_image(path); }).then(this, [this](base::Status done) {
    if (done) {
      say("Image copied");
    } else {
      paths::log(fmt::format("could not copy the image: {}", done.error().full()));
      say("Could not copy the image");
    }
  });
}

void HistoryPage::copy_images(const std::vector<Entry>& entries) {
  // Picks can exist while none of them is shown, and then the list arrives empty.
  if (entries.empty()) return say("Nothing picked is shown");
  std::vector<std::filesystem::path> files;
  for (const Entry& e : entries) files.push_back(e.path);
  // The paste queue says false when it could offer none of them.
  if (paste_queue::copy(std::move(files)))
    say(fmt::format("Copied {} images. Each {} pastes the next one.", entries.size(), "Ctrl+V"));
  else say("Could not copy the images");
}

namespace {
// Plain text to the clipboard; a failure is logged and said instead.
bool put_text(const std::string& text) {
  auto done = output::copy_text(text);
  if (!done) paths::log(fmt::format("could not copy the text: {}", done.error().full()));
  return bool(done);
}
}  // namespace

void HistoryPage::copy_links(const std::vector<Entry>& entries) {
  std::vector<std::string> links;
  for (const Entry& e : entries)
    if (e.url) links.push_back(*e.url);
  if (links.empty()) return say("None of those has a link yet");
  std::string text;
  // The line break goes in front of each link but the first, so the text doesn't end in an empty
  // line.
  for (const auto& l : links) text += (text.empty() ? "" : "\n") + l;
  if (!put_text(text)) return say("Could not copy the links");
  if (links.size() == entries.size()) say(fmt::format("Copied {} links", links.size()));
  else say(fmt::format("Copied {} links. The other {} have none yet.", links.size(), entries.size() - links.size()));
}

void HistoryPage::copy_link(const std::string& link) {
  if (!put_text(link)) return say("Could not copy the link");
  say("Link copied");
}

void HistoryPage::copy_text(Id id) {
  // Looked up when pressed and not when the button was made, so the newest text is copied, and
  // nothing happens if it has gone.
  const auto& texts = store().texts;
  auto it = texts.find(id);
  if (it == texts.end()) return;
  if (!put_text(it->second)) return say("Could not copy the text");
  say("Text copied");
}

void HistoryPage::upload(const Entry& entry) {
  history::upload_saved(entry, settings::global().get());
  notify();
}

void HistoryPage::take_down(const Entry& entry) {
  // Needs two calls for the same capture. The first stores the id and leaves the menu open, and
  // render changes the row's label; a stored id of another capture doesn't count as a
  // confirmation.
  if (state_.delete_asked != entry.id) {
    state_.delete_asked = entry.id;
    notify();
    return;
  }
  // Also forgets the confirmation, so another attempt starts from the question again.
  model::put_menus_away(state_);
  if (history::delete_upload(entry, settings::global().get())) say("Asking Imgur to delete it...");
  notify();
}

void HistoryPage::draw_on(Id id) {
  model::put_menus_away(state_);
  annotate::open(id);
  notify();
}

void HistoryPage::open_file(const Entry& entry) { platform::open_capture(entry.path.string()); }
void HistoryPage::show_file(const Entry& entry) { platform::show_in_folder(entry.path.string()); }

// ---- Zoom and pan ----

namespace {
struct Picture {
  zoom::Size natural, pane;
};
}  // namespace

// What zooming needs to know: the recorded image size and the pane's size at this moment. None
// when nothing is pictured, the file is known missing or a side is recorded as 0, and then zooming
// does nothing.
static std::optional<Picture> picture_of(const model::State& s, const History& h, const picture_pane::Pane* pane) {
  if (!s.pictured) return std::nullopt;
  const Entry* e = h.find(*s.pictured);
  if (!e || !model::has_file(s, e->id) || e->width == 0 || e->height == 0) return std::nullopt;
  return Picture{{double(e->width), double(e->height)}, pane->size_now()};
}

void HistoryPage::zoom_to(zoom::Step step, std::optional<zoom::Point> anchor, double lines) {
  const auto pic = picture_of(state_, store(), pane_);
  if (!pic) return;
  apply_zoom(zoom::zoom_to(state_.zoom, step, anchor, pic->pane, pic->natural, scale(), lines));
}

void HistoryPage::toggle_zoom(std::optional<zoom::Point> anchor) {
  // No zoom stands for the fitted picture. Going back to it needs no sizes, so it comes before
  // picture_of and works without a usable file.
  if (state_.zoom) {
    state_.zoom.reset();
    notify();
    return;
  }
  const auto pic = picture_of(state_, store(), pane_);
  if (!pic) return;
  apply_zoom(zoom::toggle(state_.zoom, anchor, pic->pane, pic->natural, scale()));
}

void HistoryPage::apply_zoom(const zoom::Outcome& out) {
  // Every zoom change forgets the pan in progress; only a change redraws.
  pan_drag_.reset();
  if (!out.changed) return;
  state_.zoom = out.zoom;
  notify();
}

void HistoryPage::pan(zoom::Point m, bool press) {
  // A press stores the start point with the zoom at that moment. On a fitted picture there is
  // nothing to pan, and any older start is dropped.
  if (press) {
    if (state_.zoom) pan_drag_.emplace(m, *state_.zoom);
    else pan_drag_.reset();
    return;
  }
  const auto pic = picture_of(state_, store(), pane_);
  if (!pic || !state_.zoom) return;
  // Happens when the zoom changed in the middle of a drag, since apply_zoom drops the start. The
  // drag goes on from here with the new zoom, without a jump.
  if (!pan_drag_) {
    pan_drag_.emplace(m, *state_.zoom);
    return;
  }
  const auto [m0, z0] = *pan_drag_;
  // The offset runs from the press, not from the last move: pressed at (100, 80) and now at (130,
  // 70) gives (30, -10) applied to the zoom at the press. Limits met on the way therefore don't
  // add up to a drift.
  const auto out = zoom::pan(state_.zoom, z0, {m.x - m0.x, m.y - m0.y}, pic->pane, pic->natural);
  if (!out.changed) return;
  state_.zoom = out.zoom;
  notify();
}

// ---- Keys ----

bool HistoryPage::key_down(QKeyEvent* e) {
  const History& h = store();
  if (h.entries.empty()) return false;
  // A key can come between a history change and its posted render, so the list is brought up to
  // date before positions are read from it.
  model::refresh(state_, h, today());
  const bool focused = search_->hasFocus();
  const auto mods = e->modifiers();
  const bool command = mods & Qt::ControlModifier;
  const bool shift = mods & Qt::ShiftModifier;
  const bool repeat = e->isAutoRepeat();
  const long columns = long(state_.columns);
  switch (e->key()) {
    // Up and Down move through the grid even while the search field has the focus; Left and Right
    // are left to its cursor then.
    case Qt::Key_Up: move(-columns, shift); return true;
    case Qt::Key_Down: move(columns, shift); return true;
    case Qt::Key_Left:
      if (focused) return false;
      move(-1, shift);
      return true;
    case Qt::Key_Right:
      if (focused) return false;
      move(1, shift);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A held key is used up without acting, so one long press doesn't open the file again and
      // again.
      if (repeat) return true;
      // Enter in the search field first goes over to the grid; the next press opens the capture.
      if (focused) {
        setFocus();
        return true;
      }
      model::put_menus_away(state_);
      if (const Entry* c = model::chosen_with_file(state_, h)) open_file(*c);
      else say("The original file is gone");
      notify();
      return true;
    case Qt::Key_Escape:
      // Each press undoes one thing, in this order: capture menu, filter menu, picks, zoom, search
      // text, focus. A new state that Escape should leave needs its own place in this chain.
      if (state_.capture_menu) {
        state_.capture_menu.reset();
        state_.delete_asked.reset();
      } else if (state_.filter_menu) {
        state_.filter_menu.reset();
      } else if (!state_.picked.empty()) {
        state_.picked.clear();
        state_.upload_asked.reset();
      } else if (state_.zoom) {
        state_.zoom.reset();
      } else if (!search_->text().empty()) {
        search_->set_text("");
        return true;
      } else if (focused) {
        setFocus();
      } else {
        return true;
      }
      notify();
      return true;
    default: break;
  }
  if (command) {
    switch (e->key()) {
      case Qt::Key_A:
        // With the focus in the field, Ctrl+A and Ctrl+C belong to its text, so they are passed
        // back.
        if (focused) return false;
        if (!repeat) {
          model::pick_all(state_, h, today());
          notify();
        }
        return true;
      case Qt::Key_C: {
        if (focused) return false;
        if (repeat) return true;
        model::put_menus_away(state_);
        // A single pick counts as none: from two on the shortcut works on the picks, below that on
        // the active capture.
        if (state_.picked.size() >= 2) {
          const auto entries = model::picked_entries(state_, h);
          shift ? copy_links(entries) : copy_images(entries);
        } else if (shift) {
          const Entry* c = model::chosen(state_, h);
          if (c && c->url) copy_link(*c->url);
          else say("That capture has no link yet");
        } else {
          if (const Entry* c = model::chosen_with_file(state_, h)) copy_image(c->path);
          else say("The original file is gone");
        }
        notify();
        return true;
      }
      case Qt::Key_F:
        state_.filter_menu.reset();
        search_->setFocus();
        notify();
        return true;
      case Qt::Key_Plus:
      // Plus shares its key with = on many keyboards, so both zoom in without Shift.
      case Qt::Key_Equal: zoom_to(zoom::Step::In, std::nullopt); return true;
      case Qt::Key_Minus: zoom_to(zoom::Step::Out, std::nullopt); return true;
      case Qt::Key_0:
        state_.zoom.reset();
        notify();
        return true;
      default: break;
    }
  }
  // Typing anywhere on the page searches; AltGr is no modifier here and types.
  if (mods & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) return false;
  if (focused || !typeable(e->text())) return false;
  state_.filter_menu.reset();
  search_->setFocus();
  // This key went to the page and not to the field, so its text is inserted by hand; moving the
  // focus alone would lose the first letter.
  search_->insert(e->text().toStdString());
  notify();
  return true;
}

void HistoryPage::keyPressEvent(QKeyEvent* e) {
  if (key_down(e)) e->accept();
  else QWidget::keyPressEvent(e);
}

bool HistoryPage::eventFilter(QObject* watched, QEvent* e) {
  // The filter sits on the application and so runs before the field's own handling. Returning
  // key_down's answer keeps a used key from the field and lets the others through.
  if (watched == search_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    const bool command = k->modifiers() & Qt::ControlModifier;
    // The page's keys that come before the field's own.
    switch (k->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape: return key_down(k);
      // These are shortcuts with Ctrl alone; without it they are ordinary characters for the
      // field. A new page shortcut that should work while searching has to be listed here as well
      // as in key_down.
      case Qt::Key_F:
      case Qt::Key_Plus:
      case Qt::Key_Equal:
      case Qt::Key_Minus:
      case Qt::Key_0:
        if (command) return key_down(k);
        break;
      default: break;
    }
    return false;
  }
  if (watched == window_.data() && e->type() == QEvent::WindowActivate) {
    // Back from elsewhere: check the pictured file again.
    state_.looked_for.reset();
    // Until the new answer arrives file_known keeps the old one, so the details don't change in
    // the meantime.
    notify();
    return false;
  }
  if (e->type() == QEvent::MouseButtonPress && (state_.filter_menu || state_.capture_menu)) {
    // A press outside an open menu closes it and goes on to what it hit. The
    // application sees a press once per widget it is offered to; only its
    // first delivery counts.
    auto* m = static_cast<QMouseEvent*>(e);
    auto* target = qobject_cast<QWidget*>(watched);
    // Qt offers a press to the QWindow as well, which isn't a widget and gives null here. Presses
    // in other windows leave the menus open.
    if (!target || !window_ || target->window() != window_.data()) return false;
    // A press handed on from a child to its parent keeps its time, place and button, so these
    // three recognise it. Without this a later delivery could close a menu that the first one had
    // just opened.
    const auto press = std::tuple{m->timestamp(), m->globalPosition().toPoint(), int(m->button())};
    if (last_press_ == press) return false;
    last_press_ = press;
    const QPoint at = window_->mapFromGlobal(m->globalPosition().toPoint());
    auto outside = [&](QWidget* panel) {
      // A panel that is missing or hidden gives false, so a menu whose panel render hasn't built
      // yet isn't closed by this press.
      return panel && panel->isVisible() && !(panel == target || panel->isAncestorOf(target));
    };
    bool changed = false;
    if (state_.filter_menu && outside(filter_shown_)) {
      // Remembered for press_pill, in window coordinates because it compares them with the point
      // the pill reports. Another button clears the note, so it can't swallow a later left press.
      if (m->button() == Qt::LeftButton) state_.menu_closed_at.emplace(state_.filter_menu->first, at);
      else state_.menu_closed_at.reset();
      state_.filter_menu.reset();
      changed = true;
    }
    if (state_.capture_menu && outside(capture_shown_)) {
      state_.capture_menu.reset();
      state_.delete_asked.reset();
      changed = true;
    }
    if (changed) notify();
    return false;
  }
  return QWidget::eventFilter(watched, e);
}

void HistoryPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  notify();
}

// ---- File check ----

void HistoryPage::look_for_file(Id id, std::filesystem::path path) {
  QtConcurrent::run([path = std::move(path)] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }).then(this, [this, id](bool exists) {
    // The active capture may have changed, or the window been activated again, while the worker
    // ran. An answer nobody waits for any more is dropped, as the newer check brings its own.
    if (state_.looked_for != id) return;
    // The same answer as before needs no new render.
    if (state_.file_known && state_.file_known->first == id && state_.file_known->second == exists) return;
    state_.file_known.emplace(id, exists);
    notify();
  });
}

// ---- Render ----

void HistoryPage::render() {
  render_posted_ = false;
  ++renders_;
  const History& h = store();
  const QSize content = window_ ? window_->size() : size();
  // Columns from the window's width; the thumbnail cache grows with the window.
  const auto [grid_width, columns] = model::columns_for(content.width());
  state_.columns = columns;
  grid_->setFixedWidth(grid_width);
  grid_->set_columns(columns);
  const size_t cells = model::visible_cells(columns, content.height());
  // Room for two screens of cells, and it doesn't shrink again: 8 columns at a height of 1400 are
  // 80 cells, so the capacity rises from 128 to 160.
  if (2 * cells > thumbs_->capacity) thumbs_->capacity = 2 * cells;
  // The shown list, when the history, the date or the filters moved.
  model::refresh(state_, h, today());
  grid_->reload();
  // A capture asked to come into view.
  if (auto target = std::exchange(state_.scroll_to, std::nullopt))
    if (auto p = model::position_of(state_, h, *target)) grid_->scroll_to_row(*p / columns);
  // The active capture and what the details need of it.
  const auto active = model::active_id(state_, h);
  // Kept for the grid's cell callback, which runs later, while painting.
  active_now_ = active;
  const Entry* entry = active ? h.find(*active) : nullptr;
  const bool thumb = entry && h.thumbs.contains(entry->id);
  const bool uploading = entry && h.uploading.contains(entry->id);
  // Another pictured capture starts fitted.
  if (state_.pictured != active) state_.zoom.reset();
  // From here on refresh keeps this capture listed even if a change of its own stops it matching,
  // until the filters change.
  state_.pictured = active;
  // The capture menu belongs to the pictured capture only.
  if (state_.capture_menu && (!active || state_.capture_menu->first != *active)) {
    state_.capture_menu.reset();
    state_.delete_asked.reset();
  }
  // Is its file still there? Asked once per capture and activation.
  if (entry && state_.looked_for != entry->id) {
    // Set before the check starts, since the answer is compared with it. It also keeps later
    // renders from asking again for the same capture.
    state_.looked_for = entry->id;
    look_for_file(entry->id, entry->path);
  }
  // Its word boxes, while there are search words to mark.
  if (entry && !state_.filter.words.empty() &&
      !(words_ && std::get<0>(*words_) == entry->id && std::get<1>(*words_) == h.generation))
    words_.emplace(entry->id, h.generation, ocr::words(entry->id));
  // The recorded size to zoom against, none when the file is gone; with neither file nor link
  // there is no menu.
  const bool usable = entry && model::has_file(state_, entry->id);
  std::optional<zoom::Size> natural;
  // A capture recorded with a side of 0 can't be zoomed; like a missing file, or no capture at
  // all, it falls back to the fitted view.
  if (usable && entry->width && entry->height) natural = zoom::Size{double(entry->width), double(entry->height)};
  else state_.zoom.reset();
  if (entry && !usable && !entry->url) state_.capture_menu.reset();

  toolbar_->setVisible(!h.entries.empty());
  if (!h.entries.empty()) render_toolbar(h);
  if (h.entries.empty()) body_->setCurrentWidget(empty_);
  else if (model::shown_count(state_, h) == 0) body_->setCurrentWidget(nothing_);
  else body_->setCurrentWidget(main_);
  // The cells' border and background depend on active_now_, which was set after the reload above.
  grid_->viewport()->update();

  // Without an entry nothing is shown and one of the notes covers the pane, so the pane may keep
  // its old contents.
  if (entry) {
    picture_pane::View v;
    v.id = entry->id;
    if (thumb) v.thumbnail = history::thumbnail_path(entry->id).string();
    v.file = entry->path.string();
    v.natural = natural;
    v.zoom = state_.zoom;
    v.hurrying = state_.hurrying;
    v.menu = usable || entry->url.has_value();
    // The kept words may still be those of the capture before, or outlast the search they were
    // read for, so both are checked again before marking.
    if (words_ && std::get<0>(*words_) == entry->id && !state_.filter.words.empty() && entry->width && entry->height) {
      for (const ocr::Word& w : std::get<2>(*words_))
        if (history_filter::word_matches(w.text, state_.filter.words)) v.marks.push_back(w);
      v.mark_size = {double(entry->width), double(entry->height)};
    }
    pane_->sync(std::move(v));
    render_details(h, entry, uploading);
  }
  // Also called without an entry, so that an open capture menu's panel is taken away.
  render_menus(h, entry, uploading);
}

void HistoryPage::render_toolbar(const History& h) {
  for (size_t i = 0; i < pills_.size(); ++i) {
    const Menu m = Menu(i);
    pills_[i]->sync(q(model::pill_label(m, state_.filter)), model::pill_set(m, state_.filter),
                    state_.filter_menu && state_.filter_menu->first == m);
  }
  const QString count = q(model::count_text(state_, h));
  // Rendering happens on every change, so an unchanged text is left alone.
  if (count_->text() != count) count_->set_text(count);
  clear_->setVisible(model::filter_active(state_.filter));
}

void HistoryPage::render_details(const History& h, const Entry* e, bool uploading) {
  name_->set_text(q(e->name()));
  when_->set_text(
      q(fmt::format("{}  \u00b7  {} \u00d7 {}", history::when(e->id, base::local_now()), e->width, e->height)));
  title_->set_text(q(e->title));
  title_->setVisible(!e->title.empty());
  link_->set_text(q(e->url.value_or("")));
  link_->setVisible(e->url.has_value());
  const bool usable = model::has_file(state_, e->id);
  gone_->setVisible(!usable);

  // The actions row, rebuilt only when what it offers changes.
  struct Action {
    std::string id, label;
    std::function<void()> run;
  };
  std::vector<Action> list;
  std::string caption;
  // The handlers below hold the id or copies and not `e`, which points into the history and may be
  // invalid by the time a button is pressed.
  const Id id = e->id;
  if (state_.picked.size() >= 2) {
    caption = fmt::format("{} picked", state_.picked.size());
    for (auto& [code, label] : model::picked_rows(state_.picked.size()))
      list.push_back({fmt::format("picked-{}", int(code)), label, [this, code = code] { act_on_picked(code); }});
  } else {
    // A link comes first, then a running upload, and Upload is offered just when neither is there
    // and the file is usable. With no file, link or upload this adds nothing.
    if (e->url) list.push_back({"copy-link", "Copy link", [this, url = *e->url] { copy_link(url); }});
    else if (uploading) caption = "Uploading...";
    else if (usable)
      list.push_back({"upload", "Upload", [this, id] {
                        if (auto x = entry_now(id)) upload(*x);
                      }});
    if (usable) {
      list.push_back({"draw-on", "Draw", [this, id] { draw_on(id); }});
      list.push_back({"copy-image", "Copy image", [this, path = e->path] { copy_image(path); }});
      if (h.texts.contains(id)) list.push_back({"copy-text", "Copy text", [this, id] { copy_text(id); }});
      list.push_back({"open-file", "Open", [this, id] {
                        if (auto x = entry_now(id)) open_file(*x);
                      }});
      list.push_back({"show-file", "Show in folder", [this, id] {
                        if (auto x = entry_now(id)) show_file(*x);
                      }});
    }
  }
  // The row is rebuilt only when what it offers changes; moving to another
  // capture with the same offer keeps the buttons and gives them new handlers.
  std::string key = caption + "|";
  // For an uploaded capture without read text this gives "|copy-link=Copy
  // link;draw-on=Draw;copy-image=Copy image;open-file=Open;show-file=Show in folder;". It holds no
  // capture id, which is why a neighbour with the same offer reuses the buttons.
  for (auto& a : list) key += a.id + "=" + a.label + ";";
  QLayout* flow = actions_->layout();
  if (key != actions_key_) {
    actions_key_ = key;
    while (QLayoutItem* item = flow->takeAt(0)) {
      // Hidden at once: a button waiting for its deletion would still show
      // an action the capture no longer offers.
      if (QWidget* old = item->widget()) {
        old->hide();
        old->deleteLater();
      }
      // takeAt hands the layout item over, and the item doesn't own its widget, so each is
      // released separately.
      delete item;
    }
    if (!caption.empty()) {
      auto* c = kit::caption(q(caption), actions_);
      c->setObjectName(QStringLiteral("actions-caption"));
      flow->addWidget(c);
    }
    for (auto& a : list) flow->addWidget(kit::ghost_button(q(a.id), q(a.label), std::move(a.run), actions_));
    actions_->updateGeometry();
  } else {
    // A caption takes item 0, so with "3 picked" the first button is item 1. An equal key means
    // equal ids in equal order, so item and list entry match. The handlers must be replaced, as
    // the old ones hold the previous capture's id, path and link.
    const int first = caption.empty() ? 0 : 1;
    for (size_t i = 0; i < list.size(); ++i)
      if (auto* button = qobject_cast<kit::Control*>(flow->itemAt(first + int(i))->widget()))
        button->set_on_click(std::move(list[i].run));
  }
  const QString notice = q(state_.notice.value_or(""));
  if (notice_->text() != notice) notice_->set_text(notice);
  notice_->setVisible(state_.notice.has_value());
}

void HistoryPage::render_menus(const History& h, const Entry* e, bool uploading) {
  // Filter menu: built when it opens, kept while it stays open.
  const std::string filter_key = state_.filter_menu ? fmt::format("{}", int(state_.filter_menu->first)) : "";
  // The key is the menu's number alone, so going from Date to App turns "0" into "2" and rebuilds,
  // while other renders leave the open panel alone. No menu gives an empty key and removes it.
  if (filter_key != filter_key_) {
    filter_key_ = filter_key;
    // Deleting at once works because render is posted: the handler of the menu row that asked for
    // the change has returned by then.
    delete filter_shown_.data();
    filter_shown_ = nullptr;
    if (state_.filter_menu) {
      const Menu m = state_.filter_menu->first;
      auto* panel = new kit::MenuPanel(QStringLiteral("filter-menu"), 200, nullptr);
      const auto& rows = state_.filter_menu->second;
      for (size_t i = 0; i < rows.size(); ++i) {
        const model::MenuRow& row = rows[i];
        // Each row takes a copy of its choice, since choosing drops the list that `rows` refers to
        // while the handler is still running.
        panel->add(new kit::MenuItem(
            QStringLiteral("filter-row-%1").arg(i), q(row.label), q(row.detail),
            model::is_current(state_.filter, row.choice), Opaque::SecondaryText, [this, c = row.choice] { choose(c); },
            nullptr));
      }
      const QSize size = panel->wanted();
      QWidget* shown = kit::menu_opens(QStringLiteral("filter-menu-open-%1").arg(int(m)), panel, this);
      shown->setParent(this);
      const QWidget* pill = pills_[size_t(m)];
      QPoint at = pill->mapTo(this, QPoint(0, pill->height() + 4));
      // Shifts the panel left to stay on the page: 200 px wide on a page of 600, a pill at 450
      // puts it at 400. The max keeps the upper bound from falling below 0 on a very narrow page,
      // which std::clamp doesn't allow.
      at.setX(std::clamp(at.x(), 0, std::max(0, width() - size.width())));
      shown->setGeometry(QRect(at, size));
      panel->resize(size);
      shown->show();
      shown->raise();
      filter_shown_ = shown;
    }
  }
  if (filter_shown_) filter_shown_->raise();

  // Capture menu: rebuilt when what it offers changes.
  std::string capture_key;
  // id, label, colour, margin, run
  std::vector<std::tuple<QString, std::string, Opaque, int, std::function<void()>>> items;
  // For any other capture the items and the key stay empty, and that is what removes the panel
  // further down.
  if (state_.capture_menu && e && e->id == state_.capture_menu->first) {
    const Id id = e->id;
    // Closes the menus before the action runs, so a menu or question the action sets itself isn't
    // wiped out afterwards.
    auto closing = [this](std::function<void()> run) {
      return [this, run = std::move(run)] {
        model::put_menus_away(state_);
        run();
        notify();
      };
    };
    if (state_.picked.size() >= 2) {
      for (auto& [code, label] : model::picked_rows(state_.picked.size()))
        items.emplace_back(QStringLiteral("capture-many-row-%1").arg(int(code)), label, Opaque::SecondaryText, 0,
                           closing([this, code = code] { act_on_picked(code); }));
    } else {
      // The number in a row's id names its action and not its place: read text is 7 but comes
      // second. Leaving out a row therefore doesn't change the ids of the others.
      const bool file = model::has_file(state_, id);
      if (file)
        items.emplace_back("capture-row-0", "Copy image", Opaque::SecondaryText, 0,
                           closing([this, p = e->path] { copy_image(p); }));
      if (h.texts.contains(id))
        items.emplace_back("capture-row-7", "Copy text", Opaque::SecondaryText, 0,
                           closing([this, id] { copy_text(id); }));
      if (file)
        items.emplace_back("capture-row-6", "Draw on it", Opaque::SecondaryText, 0,
                           closing([this, id] { annotate::open(id); }));
      if (e->url)
        items.emplace_back("capture-row-1", "Copy link", Opaque::SecondaryText, 0,
                           closing([this, u = *e->url] { copy_link(u); }));
      if (!e->url && file && !uploading)
        items.emplace_back("capture-row-2", "Upload", Opaque::SecondaryText, 0, closing([this, id] {
                             if (auto x = entry_now(id)) upload(*x);
                           }));
      if (file) {
        items.emplace_back("capture-row-3", "Open", Opaque::SecondaryText, 0, closing([this, id] {
                             if (auto x = entry_now(id)) open_file(*x);
                           }));
        items.emplace_back("capture-row-4", "Open folder", Opaque::SecondaryText, 0, closing([this, id] {
                             if (auto x = entry_now(id)) show_file(*x);
                           }));
      }
      // Offered while the capture has something to delete it with and no deletion is running.
      if (e->delete_ && !h.deleting.contains(id)) {
        const bool again = state_.delete_asked == id;
        // Not wrapped in `closing`, which would clear delete_asked before take_down could compare
        // it, so the second press would never count. The new label changes the key below and so
        // rebuilds the open panel.
        items.emplace_back("capture-row-5", again ? "Again: it stops working for everyone" : "Delete from Imgur",
                           Opaque::Warning, 4, [this, id] {
                             if (auto x = entry_now(id)) take_down(*x);
                           });
      }
    }
    // The point is part of the key, so a right press elsewhere on the same capture moves the menu.
    // Capture 42 pressed at (300, 180) starts the key with "42|300|180", followed by its rows.
    capture_key = fmt::format("{}|{}|{}", id, state_.capture_menu->second.x(), state_.capture_menu->second.y());
    for (auto& it : items) capture_key += std::get<0>(it).toStdString() + "=" + std::get<1>(it) + ";";
  }
  if (capture_key != capture_key_) {
    capture_key_ = capture_key;
    delete capture_shown_.data();
    capture_shown_ = nullptr;
    if (!capture_key.empty()) {
      auto* panel = new kit::MenuPanel(QStringLiteral("capture-menu"), 170, nullptr);
      for (auto& [id, label, colour, margin, run] : items)
        panel->add(new kit::MenuItem(id, q(label), QString(), false, colour, std::move(run), nullptr), margin);
      const QSize size = panel->wanted();
      QWidget* shown =
          kit::menu_opens(QStringLiteral("capture-menu-open-%1").arg(state_.capture_menu->first), panel, this);
      shown->setParent(this);
      // The menu's point is in window coordinates, while the panel is a child of the page.
      QPoint at = to_page(state_.capture_menu->second);
      at.setX(std::clamp(at.x(), 0, std::max(0, width() - size.width())));
      // Near the lower edge the panel moves up to stay whole: 240 px high on a page of 700, a
      // press at 600 puts its top at 460.
      at.setY(std::clamp(at.y(), 0, std::max(0, height() - size.height())));
      shown->setGeometry(QRect(at, size));
      panel->resize(size);
      shown->show();
      shown->raise();
      // The event filter compares presses with this panel to tell whether they fall outside the
      // menu.
      capture_shown_ = shown;
    }
  }
}

}  // namespace history_page
