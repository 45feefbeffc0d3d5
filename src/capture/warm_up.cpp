#include "capture/warm_up.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "services/desktop.h"
#include "services/log.h"
#include "base/thread.h"
#include "base/ui.h"
#include "capture/capture.h"
#include "capture/output.h"
#include "capture/overlay.h"
#include "capture/selection.h"

namespace overlay {

namespace {

using Windows = std::vector<std::pair<QPointer<Overlay>, targets::Monitor>>;

// The rehearsal's end, from the event loop: once every overlay has painted
// its picture (2 s at most), and the X server has shown it, each is hidden.
void end_rehearsal_when_painted(Windows windows, Clock::time_point end, std::function<void()> done) {
  const bool painted = std::all_of(windows.begin(), windows.end(), [](const auto& pair) {
    return !pair.first || !pair.first->rehearsing() || pair.first->rehearsed();
  });
  if (!painted && Clock::now() < end) {
    QTimer::singleShot(1, qApp, [windows = std::move(windows), end, done = std::move(done)]() mutable {
      end_rehearsal_when_painted(std::move(windows), end, std::move(done));
    });
    return;
  }
  desktop::when_server_caught_up([windows = std::move(windows), done = std::move(done)] {
    {
      const WarmStep step{"the rehearsal's end"};
      for (const auto& [w, m] : windows)
        if (w && w->rehearsing()) w->clear();  // not one a press has taken over meanwhile
    }
    if (done) done();
  });
}

// Warms what the first press uses, without anything showing on screen or
// taking the focus: each overlay is mapped at its place for one frame holding
// the picture of its monitor just captured, undimmed and letting clicks
// through, so the screen looks as it did while the X server touches the
// window's store as a session will.
void rehearse(base::Result<std::vector<capture::MonitorFrame>> frames, std::function<void()> done) {
  Windows windows = session().windows;
  if (!frames || frames->size() != windows.size()) {
    if (done) done();
    return;
  }
  {
    const WarmStep step{"the rehearsal's start"};
    for (size_t i = 0; i < windows.size(); ++i)
      if (Overlay* w = windows[i].first) w->rehearse(std::move((*frames)[i]));
    frames->clear();
  }
  // The paint comes from the event loop, as a session's does.
  end_rehearsal_when_painted(std::move(windows), Clock::now() + std::chrono::seconds(2), std::move(done));
}

// The pages of the overlays' window stores, first touched a few megabytes
// per turn of the event loop, so that neither the rehearsal nor the first
// session writes into fresh pages and no single step holds the UI thread
// long. A store that Qt replaced meanwhile is left alone.
struct StoreTouch {
  QPointer<Overlay> window;
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t done = 0;
};

uint8_t* store_bits(Overlay* w, size_t& size) {
  QBackingStore* store = w ? w->backingStore() : nullptr;
  auto* image = store ? dynamic_cast<QImage*>(store->paintDevice()) : nullptr;
  if (!image || image->isNull()) return nullptr;
  size = static_cast<size_t>(image->sizeInBytes());
  return image->bits();
}

void touch_stores(std::shared_ptr<std::vector<StoreTouch>> stores, std::function<void()> then) {
  constexpr size_t STEP = size_t{2} << 20;
  constexpr size_t PAGE = 4096;
  size_t budget = STEP;
  {
    const WarmStep step{"touching the window stores"};
    for (StoreTouch& t : *stores) {
      if (session().active) break;  // a session paints into them now
      size_t size = 0;
      if (t.done >= t.size || !t.window || store_bits(t.window, size) != t.data || size != t.size) continue;
      const size_t end = std::min(t.size, t.done + budget);
      volatile uint8_t* bytes = t.data;
      for (size_t at = t.done; at < end; at += PAGE) bytes[at] = bytes[at];  // a write that changes nothing
      budget -= end - t.done;
      t.done = end;
      if (budget == 0) break;
    }
  }
  if (budget == 0 && !session().active) {
    QTimer::singleShot(0, qApp, [stores = std::move(stores), then = std::move(then)]() mutable {
      touch_stores(std::move(stores), std::move(then));
    });
    return;
  }
  then();
}

// The warm-up's picture of the monitors, from its grab until the rehearsal
// shows it. A press meanwhile lets it go, so that the press's own grab finds
// the buffers free: a new buffer would cost the X server's first write into
// it, the very wait the warm-up is there to spare.
struct WarmPicture {
  std::mutex mutex;
  std::optional<base::Result<std::vector<capture::MonitorFrame>>> frames;
  bool pressed = false;  // a press came: no warm grab after it
};

WarmPicture& warm_picture() {
  static auto* w = new WarmPicture();
  return *w;
}

// The warm-up's frames, taken out for the rehearsal; none when a press came.
std::optional<base::Result<std::vector<capture::MonitorFrame>>> take_warm_picture() {
  WarmPicture& w = warm_picture();
  std::lock_guard lock(w.mutex);
  return std::exchange(w.frames, std::nullopt);
}

// Makes the overlays for `monitors` and warms them in steps that each hold
// the UI thread briefly: the crop buffer is made and the monitors captured
// on a worker, the overlays' window stores are touched a part at a time, and
// the rehearsal shows that capture. `done` runs on the UI thread at the end.
void warm(const std::vector<targets::Monitor>& monitors, std::function<void()> done) {
  warm_steps() = {};
  {
    const WarmStep step{"making the overlays"};
    ensure_overlays(monitors);
  }
  {
    WarmPicture& w = warm_picture();
    std::lock_guard lock(w.mutex);
    w.frames.reset();
    w.pressed = false;
  }
  auto finished = std::make_shared<std::function<void()>>([done = std::move(done)] {
    paths::log(fmt::format("the warm-up's longest step held the UI thread {:.1f} ms ({})",
                           std::chrono::duration<double, std::milli>(warm_steps().longest).count(), warm_steps().name));
    if (done) done();
  });
  auto body = [monitors, finished]() mutable {
    // The font database is loaded here, off the UI thread.
    draw_label_once();
    // The buffer a selection is cut into, paged in now rather than at the
    // release: the largest crop is a whole monitor.
    size_t largest = 0;
    for (const auto& m : monitors) largest = std::max(largest, static_cast<size_t>(m.width) * m.height * 4);
    if (largest) selection::reserve_crop(largest);
    {
      WarmPicture& w = warm_picture();
      std::lock_guard lock(w.mutex);
      if (!w.pressed) w.frames.emplace(capture::grab(monitors));
    }
    base::post_ui([finished]() mutable {
      {
        // Qt keeps font engines and their glyphs per thread: the UI thread,
        // which draws the first press's label, gets its own now.
        const WarmStep step{"the label"};
        draw_label_once();
      }
      // A window store is needed only where the X server cannot show the
      // frame from its own pixmap; it is made now, not at the first press.
      auto stores = std::make_shared<std::vector<StoreTouch>>();
      {
        const WarmStep step{"making the window stores"};
        WarmPicture& picture = warm_picture();
        std::lock_guard lock(picture.mutex);
        const auto& frames = picture.frames;
        const auto& windows = session().windows;
        for (size_t i = 0; frames && *frames && i < windows.size() && i < (*frames)->size(); ++i) {
          Overlay* w = windows[i].first;
          if (!w || !w->backingStore() || (**frames)[i].pixmap) continue;
          w->backingStore()->resize(w->size());
          StoreTouch t{w, nullptr, 0, 0};
          t.data = store_bits(w, t.size);
          if (t.data) stores->push_back(t);
        }
      }
      touch_stores(std::move(stores), [finished] {
        auto frames = take_warm_picture();
        if (session().active || !frames) {  // a press meanwhile has taken the overlays over
          if (*finished) (*finished)();
          return;
        }
        rehearse(std::move(*frames), *finished);
      });
    });
  };
  if (!base::spawn_detached("warm-up", std::move(body)) && *finished) (*finished)();
}

// A monitor added, removed or moved: the overlays are made and warmed for the
// new set right away, not at the next press.
void watch_monitors() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return;
  static bool pending = false;
  auto changed = [] {
    if (pending) return;
    pending = true;
    QTimer::singleShot(200, qApp, [] {
      pending = false;
      if (session().active) return;  // the next session start compares the monitors itself
      auto list = capture::monitors();
      if (!list) return;
      warm(*list, nullptr);
    });
  };
  auto watch = [changed](QScreen* screen) { QObject::connect(screen, &QScreen::geometryChanged, qApp, changed); };
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  QObject::connect(gui, &QGuiApplication::screenAdded, qApp, [changed, watch](QScreen* screen) {
    watch(screen);
    changed();
  });
  QObject::connect(gui, &QGuiApplication::screenRemoved, qApp, changed);
}

}  // namespace

// A press during the warm-up: the warm-up's picture, held or rehearsing,
// gives its buffers back before the press grabs the screen.
void let_warm_picture_go() {
  {
    WarmPicture& w = warm_picture();
    std::lock_guard lock(w.mutex);
    w.pressed = true;
    w.frames.reset();
  }
  for (const auto& [w, m] : session().windows)
    if (w && w->rehearsing()) w->clear();
}

void warm_up(std::function<void()> done) {
  auto list = capture::monitors();
  if (session().active) {
    // A press came first: its session has made the overlays and uses their
    // buffers, so there is nothing left to warm.
    if (done) done();
  } else if (!list) {
    paths::log(fmt::format("could not list monitors: {:#}", list.error()));
    if (done) done();
  } else {
    warm(*list, std::move(done));
  }
  watch_monitors();
  // Quitting waits for deliveries still writing their files.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
    wait_for_crops(std::chrono::seconds(1));
    output::finish_deliveries();
  });
}

}  // namespace overlay
