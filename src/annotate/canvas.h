// The drawing window's canvas: the picture fitted into its area, with every
// mark painted over it.
#pragma once
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "annotate/drawing.h"

namespace annotate {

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
    size_t first = 0;    // paint-list position of its first stroke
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
  QImage fitted_;                    // the last smooth fit, ready for painting
  QSize wanted_;                     // the device size the canvas shows the picture at now
  bool fitting_ = false;             // a smooth fit is being made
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
