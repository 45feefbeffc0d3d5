#include "annotate/view.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent>
#include <cmath>

#include "annotate/fonts.h"
#include "kit/kit.h"
#include "services/theme.h"
#include "services/palette.h"

namespace annotate {

using theme::opaque;
using theme::Opaque;

namespace {

// ---- Toolbar ----

// A group of the toolbar: its items in a row with `gap` between them.
QWidget* row_of(const std::vector<QWidget*>& items, int gap, QWidget* parent) {
  auto* group = new QWidget(parent);
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(gap);
  for (QWidget* w : items) row->addWidget(w);
  group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return group;
}

// ---- Footer ----

// The bottom buttons: a little wider and taller than the toolbar's pills.
kit::Pill* footer_button(const QString& id, const QString& label, bool primary, std::function<void()> on_click,
                         QWidget* parent) {
  return new kit::Pill(primary ? kit::Pill::Kind::Primary : kit::Pill::Kind::Ghost, id, label,
                       kit::Pill::Form{.padding = 16, .height = 31}, std::move(on_click), parent);
}

// Holds the caption; takes the width left over, where a long caption ends in "…".
class CaptionHolder : public QWidget {
 public:
  CaptionHolder(kit::Text* caption, QWidget* parent) : QWidget(parent), caption_(caption) {
    caption_->setParent(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(16);
  }
  QSize minimumSizeHint() const override { return {0, 16}; }
  QSize sizeHint() const override { return {0, 16}; }
  void place() { caption_->setGeometry(0, 0, width(), 16); }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  kit::Text* caption_;
};

}  // namespace

// ---- Keys ----

KeyDown key_of(const QKeyEvent& e) {
  KeyDown k;
  const int key = e.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) k.key = std::string(1, char('a' + (key - Qt::Key_A)));
  else if (key >= Qt::Key_0 && key <= Qt::Key_9) k.key = std::string(1, char('0' + (key - Qt::Key_0)));
  else if (key == Qt::Key_Escape) k.key = "escape";
  else if (key == Qt::Key_Return || key == Qt::Key_Enter) k.key = "enter";
  else if (key == Qt::Key_Space) k.key = "space";
  else if (key == Qt::Key_Backspace) k.key = "backspace";
  else if (key == Qt::Key_Tab || key == Qt::Key_Backtab) k.key = "tab";
  else k.key = "other";
  k.text = e.text().toStdString();
  const Qt::KeyboardModifiers m = e.modifiers();
  k.control = k.command = m.testFlag(Qt::ControlModifier);
  k.option = m.testFlag(Qt::AltModifier);
  k.shift = m.testFlag(Qt::ShiftModifier);
  return k;
}

// ---- The view ----

DrawingView::DrawingView(Drawing drawing, QWidget* parent) : QWidget(parent), drawing_(std::move(drawing)) {
  setObjectName(QStringLiteral("drawing"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_OpaquePaintEvent);  // its paint fills the window
  setFocusPolicy(Qt::StrongFocus);
  if (!drawing_.measure) drawing_.measure = annotate::measure;
  drawing_.close = [this] { close_soon(); };

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // No title row: the window manager's frame carries the title.
  root->addWidget(build_toolbar());
  root->addWidget(build_canvas_area(), 1);
  root->addWidget(build_footer());
  render();
}

// The tools, the text family and size toggles, the colour button, and Undo
// and Clear.
QWidget* DrawingView::build_toolbar() {
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  // Groups wrap onto further rows; Undo and Clear keep to the right edge.
  auto* bar = new kit::FlowLayout(toolbar_, 12, 6);
  bar->setContentsMargins(14, 9, 14, 9);
  std::vector<QWidget*> tool_pills;
  for (Tool t : TOOLS) {
    auto* pill =
        kit::toggle(tool_label(t), tool_label(t), drawing_.tool == t, [this, t] { handle(drawing_.choose_tool(t)); });
    pill->setProperty("text", tool_label(t));
    tools_.push_back(pill);
    tool_pills.push_back(pill);
  }
  bar->addWidget(row_of(tool_pills, 4, toolbar_));
  std::vector<QWidget*> text_pills;
  for (unsigned i = 0; i < FONTS.size(); ++i) {
    auto* pill =
        kit::toggle(FONTS[i].label, FONTS[i].label, false, [this, i] { handle(drawing_.choose_font(Font(i))); });
    pill->setProperty("text", FONTS[i].label);
    families_.push_back(pill);
    text_pills.push_back(pill);
  }
  for (const TextSize& size : TEXT_SIZES) {
    auto* pill = kit::toggle(size.label, size.label, false, [this, v = size.size] { handle(drawing_.choose_size(v)); });
    pill->setProperty("text", size.label);
    sizes_.push_back(pill);
    text_pills.push_back(pill);
  }
  bar->addWidget(row_of(text_pills, 4, toolbar_));
  colour_ = new ColourButton(
      drawing_,
      [this] {
        handle(drawing_.colour_button({float(last_press_.x()), float(last_press_.y())}));
      },
      toolbar_);
  bar->addWidget(colour_);
  auto* undo = kit::ghost_button(QStringLiteral("undo"), QStringLiteral("Undo"), [this] { handle(drawing_.undo()); });
  undo->setProperty("text", QStringLiteral("Undo"));
  auto* clear =
      kit::ghost_button(QStringLiteral("clear"), QStringLiteral("Clear"), [this] { handle(drawing_.clear()); });
  clear->setProperty("text", QStringLiteral("Clear"));
  edit_group_ = row_of({undo, clear}, 8, toolbar_);
  bar->addWidget(edit_group_);
  bar->set_right(edit_group_);
  // Preferred, not Fixed: a fixed height would be the one-row hint, and the
  // wrapped rows would hang out below the toolbar.
  QSizePolicy bar_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  bar_policy.setHeightForWidth(true);
  toolbar_->setSizePolicy(bar_policy);
  return toolbar_;
}

// The canvas inside its margins; it takes the height left over.
QWidget* DrawingView::build_canvas_area() {
  auto* area = new QWidget(this);
  auto* area_layout = new QVBoxLayout(area);
  area_layout->setContentsMargins(14, 14, 14, 14);
  canvas_ = new Canvas(drawing_, area);
  area_layout->addWidget(canvas_);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return area;
}

// The caption, then Cancel, Upload and Save.
QWidget* DrawingView::build_footer() {
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(14, 0, 14, 12);
  row->setSpacing(10);
  caption_ = kit::caption(QString::fromStdString(drawing_.caption()));
  caption_->setObjectName(QStringLiteral("caption"));
  row->addWidget(new CaptionHolder(caption_, footer), 1);
  row->addWidget(footer_button(
      QStringLiteral("cancel"), QStringLiteral("Cancel"), false, [this] { close_soon(); }, footer));
  row->addWidget(footer_button(
      QStringLiteral("upload"), QStringLiteral("Upload"), false,
      [this] {
        if (on_finish) on_finish(*this, true);
      },
      footer));
  row->addWidget(footer_button(
      QStringLiteral("save"), QStringLiteral("Save"), true,
      [this] {
        if (on_finish) on_finish(*this, false);
      },
      footer));
  footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  footer_ = footer;
  return footer;
}

DrawingView::~DrawingView() {
  if (filtered_) filtered_->removeEventFilter(this);
  touching_.waitForFinished();  // it writes into the window's store
}

void DrawingView::close_soon() {
  QTimer::singleShot(0, this, [this] { close(); });
}

void DrawingView::sync_toolbar() {
  for (size_t i = 0; i < tools_.size(); ++i) tools_[i]->set_selected(drawing_.tool == TOOLS[i]);
  // Without the Text tool its group is empty but keeps its place between two gaps.
  const bool text = drawing_.tool == Tool::Text;
  for (kit::Pill* size : sizes_) size->setVisible(text);
  if (!text) {
    for (kit::Pill* family : families_) family->setVisible(false);
  } else {
    std::vector<bool> here(FONTS.size(), false);
    for (const auto& [family, label] : fonts_here()) here[size_t(family)] = true;
    for (unsigned i = 0; i < families_.size(); ++i) {
      families_[i]->setVisible(here[i]);
      families_[i]->set_selected(drawing_.font == Font(i));
    }
    for (size_t i = 0; i < sizes_.size(); ++i)
      sizes_[i]->set_selected(std::abs(drawing_.text_size - TEXT_SIZES[i].size) < 0.02f);
  }
  colour_->sync();
  colour_->updateGeometry();
  edit_group_->setVisible(drawing_.can_edit());
  toolbar_->layout()->invalidate();
}

QRect DrawingView::picker_frame_place() const {
  return QRect(picker_place(), QSize(PANEL_W, PANEL_H)).marginsAdded(SHADOW);
}

QPoint DrawingView::picker_place() const {
  return panel_place(colour_->mapTo(this, QPoint(0, colour_->height() + 6)), size());
}

void DrawingView::sync_picker() {
  if (!drawing_.picker) {
    if (picker_frame_) {
      picker_frame_->hide();
      picker_frame_->deleteLater();
    }
    picker_frame_ = nullptr;
    picker_ = nullptr;
    return;
  }
  if (!picker_frame_) {
    picker_ = new PickerPanel(
        drawing_, [this](uint32_t c) { handle(drawing_.choose_swatch(c)); }, nullptr);
    picker_frame_ = kit::menu_opens(QStringLiteral("picker-panel"), with_shadow(picker_), this);
    picker_frame_->setParent(this);
  }
  picker_frame_->setGeometry(picker_frame_place());
  picker_frame_->show();
  picker_frame_->raise();
  picker_->update();
  for (QWidget* w : picker_->findChildren<QWidget*>()) w->update();
}

void DrawingView::render() {
  // Input methods serve the words being typed only: the keys of the other
  // tools reach the drawing as they are.
  const bool typing = drawing_.words.has_value();
  if (!typing) composing_.reset();
  if (testAttribute(Qt::WA_InputMethodEnabled) != typing) setAttribute(Qt::WA_InputMethodEnabled, typing);
  else if (typing && hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  sync_toolbar();
  caption_->set_text(QString::fromStdString(drawing_.caption()));
  caption_->setProperty("text", caption_->text());
  static_cast<CaptionHolder*>(caption_->parentWidget())->place();
  if (layout()) layout()->activate();
  sync_picker();
  canvas_->update();
  measure();
}

int DrawingView::chrome_height(int width) const {
  const QMargins area = canvas_->parentWidget()->layout()->contentsMargins();
  return toolbar_->heightForWidth(width) + area.top() + area.bottom() + footer_->sizeHint().height();
}

void DrawingView::measure() {
  const QPoint at = canvas_->mapTo(this, QPoint(0, 0));
  drawing_.canvas = {float(at.x()), float(at.y()), float(canvas_->width()), float(canvas_->height())};
  drawing_.device_ratio = float(canvas_->devicePixelRatioF());
  if (drawing_.picker && picker_) {
    const QPoint panel = picker_->mapTo(this, QPoint(0, 0));
    drawing_.picker->panel = {float(panel.x()), float(panel.y()), float(PANEL_W), float(PANEL_H)};
    drawing_.picker->square = {float(panel.x() + INSET), float(panel.y() + INSET), float(SQUARE), float(SQUARE)};
  }
}

void DrawingView::press(QPointF at, uint64_t timestamp) {
  // Clicks are counted here, once per press, since widgets see a second
  // press as a double click.
  const auto* hints = QGuiApplication::styleHints();
  const QPointF moved = at - last_press_;
  const bool again = last_press_time_ && timestamp - *last_press_time_ <= uint64_t(hints->mouseDoubleClickInterval()) &&
                     std::abs(moved.x()) + std::abs(moved.y()) <= hints->mouseDoubleClickDistance();
  clicks_ = again ? clicks_ + 1 : 1;
  last_press_ = at;
  last_press_time_ = timestamp;
  // A composition still open when the words are left is kept as typed.
  if (composing_) QGuiApplication::inputMethod()->commit();
  composing_.reset();
  measure();
  handle(drawing_.mouse_down({true, {float(at.x()), float(at.y())}, clicks_}));
}

bool DrawingView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != filtered_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) {
        if (event->type() == QEvent::MouseButtonPress) (void)drawing_.mouse_down({false, {}, 1});
        break;
      }
      // A double click arrives with the press it belongs to: count it once.
      if (event->type() == QEvent::MouseButtonDblClick && last_press_time_ && *last_press_time_ == e->timestamp())
        break;
      press(e->position(), e->timestamp());
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      measure();
      handle(drawing_.mouse_move(
          {{float(e->position().x()), float(e->position().y())}, e->buttons().testFlag(Qt::LeftButton)}));
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      handle(drawing_.mouse_up(e->button() == Qt::LeftButton));
      break;
    }
    default: break;
  }
  return false;  // every event goes on to the widget under the pointer
}

bool DrawingView::event(QEvent* e) {
  // Showing before the store's first writes are done (the picture took long
  // to fit) waits for them, so that they never land on a painted frame.
  if (e->type() == QEvent::Show) touching_.waitForFinished();
  // The window's input reaches the drawing before any child widget sees it.
  if ((e->type() == QEvent::WinIdChange || e->type() == QEvent::Show || e->type() == QEvent::Polish) &&
      windowHandle() && filtered_ != windowHandle()) {
    if (filtered_) filtered_->removeEventFilter(this);
    filtered_ = windowHandle();
    filtered_->installEventFilter(this);
  }
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();  // every key goes to the drawing
    return true;
  }
  return QWidget::event(e);
}

void DrawingView::keyPressEvent(QKeyEvent* e) { handle(drawing_.key_down(key_of(*e))); }

void DrawingView::inputMethodEvent(QInputMethodEvent* e) {
  e->accept();
  if (!drawing_.words) return;
  std::string& text = drawing_.words->text;
  // The caret stays at the end of the words.
  text_input::Range caret{text.size(), text.size()};
  handle(text_input::take_input_method_event({text, caret, composing_}, *e, text.size(), false));
}

QVariant DrawingView::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (!drawing_.words) return query == Qt::ImEnabled ? QVariant(false) : QWidget::inputMethodQuery(query);
  const Stroke& words = *drawing_.words;
  const QString text = QString::fromStdString(words.text);
  switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: {
      // A bar at the end of the words, where the caret is drawn.
      const Canvas::Fit f = canvas_->fit();
      const auto [width, height] = drawing_.text_box(words);
      const QPointF at = QPointF(canvas_->mapTo(this, QPoint(0, 0))) + f.offset +
                         QPointF(words.start.x + width, words.start.y) * f.scale;
      return QRectF(at, QSizeF(1, height * f.scale)).toAlignedRect();
    }
    case Qt::ImSurroundingText:
    case Qt::ImTextBeforeCursor: return text;
    case Qt::ImTextAfterCursor:
    case Qt::ImCurrentSelection: return QString();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
    case Qt::ImAbsolutePosition: return int(text.size());
    default: return QWidget::inputMethodQuery(query);
  }
}

void DrawingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), opaque(Opaque::WindowBackground));
}

namespace {

// Gives `widget`'s children their places for its size now. Layouts place a
// hidden window's children only once it shows, so each is asked in turn.
void lay_out(QWidget* widget) {
  if (QLayout* layout = widget->layout()) {
    layout->activate();
    layout->setGeometry(widget->rect());
  }
  for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) lay_out(child);
}

}  // namespace

void DrawingView::prepare(std::function<void()> ready) {
  ensurePolished();
  lay_out(this);
  // The first paint of a new window writes every page of its store, fresh
  // memory whose first writes cost more than the painting: the store is made
  // now and its pages written on a worker while the picture is fitted. The
  // window is hidden meanwhile, so nothing paints into it.
  auto pending = std::make_shared<int>(1);
  auto one_done = [pending, ready = std::move(ready)] {
    if (--*pending == 0) ready();
  };
  if (QBackingStore* store = backingStore()) {
    store->resize(size());
    if (auto* image = dynamic_cast<QImage*>(store->paintDevice()); image && !image->isNull()) {
      ++*pending;
      uchar* bits = image->bits();
      const qsizetype bytes = image->sizeInBytes();
      touching_ = QtConcurrent::run([bits, bytes] {
        for (qsizetype at = 0; at < bytes; at += 4096) bits[at] = 0;
      });
      touching_.then(this, [one_done] { one_done(); });
    }
  }
  canvas_->prepare(one_done);
}

void DrawingView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (picker_frame_) picker_frame_->setGeometry(picker_frame_place());
  measure();
}

void DrawingView::closeEvent(QCloseEvent* e) {
  // Every close is accepted, a quit's too; the marks go with the window.
  closing_ = true;
  e->accept();
  if (on_closed) on_closed();
}

}  // namespace annotate
