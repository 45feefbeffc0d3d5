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

#include "annotate/drawing.h"

namespace kit {
class Pill;
class Text;
}  // namespace kit

namespace annotate {

class Canvas;
class ColourButton;
class PickerPanel;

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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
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
  QPointer<QObject> filtered_;  // the window handle whose input the drawing sees first
};

// The picker panel's top-left for an anchor 6 px below the colour button,
// moved back to keep 8 px inside a window of `window` (the top and left
// margins win when the panel does not fit).
QPoint panel_place(QPoint anchor, QSize window);

// Keys as the drawing reads them: the key name, the typed text and the
// modifiers (Ctrl counts as Control and Command, Alt as Option; AltGr types).
KeyDown key_of(const QKeyEvent& event);

// The canvas: the picture fitted into the area and every mark over it. The
// fitted picture is scaled smoothly off the UI thread, so the window answers
// input while a big picture is made ready: until it comes, and while a
// resize is under way, the last fitted picture is stretched to the new size
// (none is shown before the first arrives).
class Canvas : public QWidget {
  Q_OBJECT

 public:
  explicit Canvas(const Drawing& drawing, QWidget* parent = nullptr);
  ~Canvas() override;
  // The picture's scale and top-left in canvas coordinates.
  struct Fit {
    float scale = 1;
    QPointF offset;
  };
  Fit fit() const;
  // The smooth fitted picture is made once per canvas size, when the size
  // has held for a moment; how often one was begun.
  int scalings() const { return scalings_; }
  // Whether the smooth picture for the canvas's size now is painted.
  bool settled() const;
  // How often the layer of the picture and the committed marks was painted.
  int layers() const { return layers_; }
  // Begins the smooth picture for the canvas's size now and calls `ready`
  // once it is there (at once if it already is), so that the first paint
  // can show it; a failed fit never calls it.
  void prepare(std::function<void()> ready);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // What the layer was painted from.
  struct Layer {
    QSize size;
    std::vector<Stroke> strokes;
    bool text_tool = false;
    std::optional<size_t> selected;
    unsigned theme = 0;
    size_t first = 0;  // paint-list position of its first stroke
    qint64 picture = 0;  // the fitted picture it shows
    bool operator==(const Layer&) const;
  };
  // The device size the picture is shown at for `fit`.
  QSize shown_size(const Fit& fit) const;
  // Asks for the smooth picture at `size`: at once when none is shown yet,
  // else once the size has held for a moment.
  void want(QSize size);
  void start_fit();
  // Paints the backdrop and the picture over the whole canvas.
  void paint_base(QPainter& p, const Fit& f) const;
  // Paints strokes [from, to) (over the picture when `picture`) into `layer`
  // unless it was made from the same `key`; true when it painted.
  bool paint_layer(QImage& layer, Layer& made, Layer key, size_t from, size_t to, bool picture, const Fit& f);
  const Drawing& drawing_;
  QImage fitted_;       // the last smooth fit, ready for painting
  QSize wanted_;        // the device size the canvas shows the picture at now
  bool fitting_ = false;  // a smooth fit is being made
  std::function<void()> on_fitted_;  // from prepare()
  QTimer* settle_ = nullptr;
  int scalings_ = 0;
  // The picture with the committed marks (none while there are none), and
  // the marks above a text being moved.
  QImage layer_, above_;
  Layer layer_key_, above_key_;
  int layers_ = 0;
};

}  // namespace annotate
