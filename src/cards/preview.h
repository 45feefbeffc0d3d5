// The preview card of a new capture: the picture, "Saved  W × H" and the
// Draw and Upload buttons in the bottom-right corner; a click on the card
// opens the capture in History. It leaves by itself 6 s after it came up,
// unless the pointer rests on it.
#pragma once
#include <QImage>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>

#include "cards/corner.h"
#include "cards/frost.h"

namespace preview {

class PreviewView;

struct PreviewState {
  QPointer<PreviewView> window;  // absent until warm_up made it
  uint64_t generation = 0;
  float offset = 0;
  bool showing = false;
  bool sinking = false;
};

PreviewState& state();

// What the card reaches on higher floors; start-up installs them.
struct Hooks {
  std::function<void(uint64_t id)> open_history;  // main_window::show on History, revealing the capture
  std::function<void(uint64_t id)> draw;          // annotate::open
};
void set_hooks(Hooks hooks);

void warm_up();
// `picture`: the preview image of capture `id` (at most 480 x 300);
// `width` x `height`: the capture's size in pixels.
void show(QImage picture, uint64_t id, uint32_t width, uint32_t height);
void hide();
// The immediate hide (a capture is starting, or a toast takes the corner).
void sink();

namespace imp {
// Test hook: whether the pointer is over the window, leaving out its bottom `inset` points.
void set_pointer_probe(std::function<bool(QWidget* window, float inset)> probe);
}  // namespace imp

class PreviewView : public corner::CardWindow {
 public:
  PreviewView();
  void put(QImage picture, uint64_t id, uint32_t width, uint32_t height);
  void clear() override;
  bool holds() const override { return !picture_.isNull(); }
  const QImage& picture() const { return picture_; }
  uint64_t id() const { return id_; }

  void card_clicked();
  void annotate_clicked();
  void upload_clicked();
  void render() override;

 private:
  QImage picture_;
  uint64_t id_ = 0;
  uint32_t width_ = 0, height_ = 0;
};

}  // namespace preview
