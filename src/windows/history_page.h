// The History tab of the main window: the toolbar with the search field,
// the filter pills and their menus, the capture grid, the picture pane with
// the capture's details and actions, the capture menu, the notice line and
// the page's keys. The state is a history_model::State; every change asks
// for one render, which re-syncs the children from it.
#pragma once
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <filesystem>
#include <tuple>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/global.h"
#include "base/time.h"
#include "library/ocr.h"
#include "windows/history_model.h"

class QKeyEvent;
class QStackedLayout;
namespace text_input {
class TextInput;
}
namespace image_lru {
class LruImages;
}
namespace history_grid {
class Grid;
}
namespace picture_pane {
class Pane;
}
namespace kit {
class Elided;
class MenuPill;
class Text;
}  // namespace kit

namespace history_page {

using history_model::Id;
using history_model::Menu;

class HistoryPage : public QWidget {
  Q_OBJECT

 public:
  // A page revealing `reveal`; `window` is the main window it lives in.
  static HistoryPage* new_(std::optional<Id> reveal, QPointer<QWidget> window, QWidget* parent = nullptr);
  HistoryPage(std::optional<Id> reveal, QPointer<QWidget> window, QWidget* parent = nullptr);
  ~HistoryPage() override;

  const history_model::State& state() const { return state_; }
  text_input::TextInput* search() const { return search_; }
  history_grid::Grid* grid() const { return grid_; }
  picture_pane::Pane* pane() const { return pane_; }
  image_lru::LruImages* thumbs() const { return thumbs_; }
  QWidget* focus_widget() { return this; }
  uint64_t renders() const { return renders_; }

  // Asks for one render after the current event.
  void notify();
  // Re-syncs every child from the state now.
  void render();

  // Operations (the buttons', menus' and keys' handlers).
  void reveal(std::optional<Id> id);
  void say(std::string text);
  void clear_filters();
  void press_pill(Menu menu, QPoint window_point);
  void choose(const history_model::Choice& choice);
  void open_menu(Id id, QPoint window_point);
  void act_on_picked(history_model::Picked action);
  void copy_image(const std::filesystem::path& path);
  void copy_images(const std::vector<history::Entry>& entries);
  void copy_links(const std::vector<history::Entry>& entries);
  void copy_link(const std::string& link);
  void copy_text(Id id);
  void upload(const history::Entry& entry);
  void take_down(const history::Entry& entry);
  void draw_on(Id id);
  void open_file(const history::Entry& entry);
  void show_file(const history::Entry& entry);
  // Zoom around a point of the picture pane (none: its middle).
  void zoom_to(zoom::Step step, std::optional<zoom::Point> anchor, double lines = 0);
  void toggle_zoom(std::optional<zoom::Point> anchor);
  void cell_clicked(Id id, Qt::KeyboardModifiers modifiers);
  // True when the page used the key.
  bool key_down(QKeyEvent* e);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QWidget* build_filters_bar();
  void build_empty_states(QWidget* body);
  QWidget* build_grid(QWidget* parent);
  QWidget* build_picture_pane(QWidget* parent);
  void search_edited();
  void look_for_file(Id id, std::filesystem::path path);
  void render_toolbar(const history::History& h);
  void render_details(const history::History& h, const history::Entry* active, bool uploading);
  void render_menus(const history::History& h, const history::Entry* active, bool uploading);
  void move(long delta, bool extend);
  void pan(zoom::Point mouse, bool press);
  void apply_zoom(const zoom::Outcome& out);
  void start_hurry();
  history_model::Date today() const;
  QPoint to_page(QPoint window_point) const;
  double scale() const;

  history_model::State state_;
  QPointer<QWidget> window_;
  text_input::TextInput* search_ = nullptr;
  image_lru::LruImages* thumbs_ = nullptr;
  image_lru::LruImages* pictures_ = nullptr;
  base::Subscription history_sub_;
  std::optional<std::pair<zoom::Point, zoom::Zoom>> pan_drag_;
  std::optional<std::tuple<Id, uint64_t, std::vector<ocr::Word>>> words_;
  zoom::Size picture_bounds_;

  QWidget* toolbar_ = nullptr;
  std::vector<kit::MenuPill*> pills_;
  kit::Text* count_ = nullptr;
  QWidget* counts_ = nullptr;  // the count and Clear
  // The widest count text and the width kept for it (and Clear).
  std::pair<QString, int> counts_room_;
  QWidget* clear_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* nothing_ = nullptr;
  QWidget* main_ = nullptr;
  history_grid::Grid* grid_ = nullptr;
  picture_pane::Pane* pane_ = nullptr;
  QWidget* details_ = nullptr;
  QWidget* header_ = nullptr;
  kit::Elided *name_ = nullptr, *when_ = nullptr, *title_ = nullptr, *link_ = nullptr;
  kit::Text* gone_ = nullptr;
  QWidget* actions_ = nullptr;
  std::string actions_key_;
  kit::Text* notice_ = nullptr;
  QPointer<QWidget> filter_shown_, capture_shown_;
  std::string filter_key_, capture_key_;
  std::optional<std::tuple<uint64_t, QPoint, int>> last_press_;
  std::optional<Id> active_now_;
  base::LocalTime now_;
  history_model::Clock::time_point now_stamp_{};
  bool render_posted_ = false;
  uint64_t renders_ = 0;
};

// Re-exported helpers under the page's name.
using history_model::grouped;
using history_model::picked_rows;

}  // namespace history_page
