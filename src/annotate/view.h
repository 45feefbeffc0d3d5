// The drawing window's view: toolbar, canvas and footer (the window
// manager's frame carries the title), with the colour picker as a raised
// child. It owns the Drawing record, feeds it the window's mouse and keys,
// and re-syncs its widgets from it after each change.
#pragma once
#include <QFuture>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "annotate/canvas.h"
#include "annotate/drawing.h"
#include "annotate/picker.h"
#include "kit/text_input.h"

namespace kit {
class Pill;
class Text;
}  // namespace kit

namespace annotate {

class DrawingView : public QWidget {
  Q_OBJECT

 public:
  explicit DrawingView(Drawing drawing, QWidget* parent = nullptr);
  ~DrawingView() override;

  Drawing& drawing() { return drawing_; }
  const Drawing& drawing() const { return drawing_; }

  // Re-syncs every widget from the drawing.
  void render();
  // Closes the window once the current event has been handled.
  void close_soon();
  // Whether a close has been accepted (the window is going away).
  bool closing() const { return closing_; }

  // Set by the window's owner: Save (false) and Upload (true), and the close.
  std::function<void(DrawingView&, bool upload)> on_finish;
  std::function<void()> on_closed;

  // The canvas and picker bounds from the live widgets, as the input uses them.
  void measure();
  // Where the picker panel goes for the colour button's place now.
  QPoint picker_place() const;
  // The height the window draws above and below the canvas at `width`: the
  // toolbar (its rows wrap), the canvas area's margins and the footer.
  int chrome_height(int width) const;
  // Lays the window out at its size now and calls `ready` once the canvas
  // has its picture for that size (see Canvas::prepare) and the window's
  // store is ready to paint into.
  void prepare(std::function<void()> ready);

  // What input methods ask of the words being typed.
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Words being typed take what input methods compose: the pre-edit shows in
  // them while composing and the committed text takes its place.
  void inputMethodEvent(QInputMethodEvent* event) override;
  // Nothing it paints changes with the focus, so gaining or losing it paints
  // nothing again (Qt's default repaints the whole window, which right after
  // it shows waits for the X server to take in its first frame).
  void focusInEvent(QFocusEvent*) override {}
  void focusOutEvent(QFocusEvent*) override {}
  bool focusNextPrevChild(bool) override { return false; }
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void closeEvent(QCloseEvent*) override;

 private:
  // The constructor's parts, top to bottom.
  QWidget* build_toolbar();
  QWidget* build_canvas_area();
  QWidget* build_footer();
  void handle(bool redraw) {
    if (redraw) render();
  }
  void sync_toolbar();
  void sync_picker();
  QRect picker_frame_place() const;  // the panel with its shadow's room
  void press(QPointF at, uint64_t timestamp);

  Drawing drawing_;
  bool closing_ = false;
  QFuture<void> touching_;  // the window store's first writes, off the UI thread
  QWidget* toolbar_ = nullptr;
  QWidget* footer_ = nullptr;
  std::vector<kit::Pill*> tools_, families_, sizes_;
  QWidget* edit_group_ = nullptr;
  ColourButton* colour_ = nullptr;
  Canvas* canvas_ = nullptr;
  kit::Text* caption_ = nullptr;
  QPointer<QWidget> picker_frame_;
  PickerPanel* picker_ = nullptr;
  QPointF last_press_;
  std::optional<uint64_t> last_press_time_;
  int clicks_ = 0;
  QPointer<QObject> filtered_;                  // the window handle whose input the drawing sees first
  std::optional<text_input::Range> composing_;  // the pre-edit in the words being typed
};

// Keys as the drawing reads them: the key name, the typed text and the
// modifiers (Ctrl counts as Control and Command, Alt as Option; AltGr types).
KeyDown key_of(const QKeyEvent& event);

}  // namespace annotate
