// The History page as a widget on the offscreen platform: its three states,
// the actions it offers, its keys, the filter and capture menus, the picked
// actions and the picture pane's zoom and word marks.
#include "windows/history_page.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

#include "kit/kit.h"
#include "kit/text_input.h"
#include "library/history.h"
#include "services/theme.h"
#include "support/temp_home.h"
#include "windows/history_grid.h"
#include "windows/picture_pane.h"

namespace {

using history::Entry;
using history::History;
using testing_support::pump_until;

// Counts the paints of the widgets it is installed on.
struct Paints : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::MOTION = false;
    saved_ = history::global().get();
  }
  void TearDown() override {
    delete window;
    history::global().set(saved_);
    kit::MOTION = true;
  }
  // Captures 1..n, newest last; `files` of them (the newest) exist on disk.
  void seed(size_t n, size_t files, std::vector<std::string> apps = {"Files"}) {
    History h;
    for (size_t i = 1; i <= n; ++i) {
      Entry e;
      e.id = 1'700'000'000'000 + i * 60'000;
      e.path = home.path() / fmt::format("{}.png", i);
      e.app = apps[(i - 1) % apps.size()];
      e.width = 320;
      e.height = 200;
      e.lookup = e.lookup_text();
      if (i + files > n) QImage(320, 200, QImage::Format_RGB32).save(QString::fromStdString(e.path.string()));
      h.entries.push_back(e);
    }
    h.generation = 1;
    history::global().set(std::move(h));
  }
  uint64_t id(size_t i) const { return 1'700'000'000'000 + i * 60'000; }
  void open(std::optional<uint64_t> reveal = std::nullopt) {
    window = new QWidget();
    window->resize(1180, 780);
    page = history_page::HistoryPage::new_(reveal, window, window);
    page->setGeometry(0, 36, 1180, 744);
    window->show();
    settle();
  }
  void settle() {
    pump_until([] { return false; }, std::chrono::milliseconds(60));
  }
  template <class T = QWidget>
  T* find(const char* name) const {
    T* w = window->findChild<T*>(name);
    return w && w->isVisible() ? w : nullptr;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (QWidget* w : window->findChild<QWidget*>("history-actions")->findChildren<QWidget*>())
      if (w->isVisible()) out.push_back(w->objectName().toStdString());
    return out;
  }
  std::string notice() const {
    auto* n = window->findChild<kit::Text*>("history-notice");
    return n->isVisible() ? n->text().toStdString() : "";
  }
  void click(const char* name, Qt::KeyboardModifiers m = {}) {
    QWidget* w = find(name);
    ASSERT_TRUE(w) << name;
    QTest::mouseClick(w, Qt::LeftButton, m, w->rect().center());
    settle();
  }
  void click_cell(uint64_t capture, Qt::KeyboardModifiers m = {}, Qt::MouseButton b = Qt::LeftButton) {
    auto* grid = page->grid();
    const auto p = history_model::position_of(page->state(), history::global().get(), capture);
    ASSERT_TRUE(p);
    const QPoint at = grid->cell_rect(*p).center();
    if (b == Qt::RightButton) QTest::mousePress(grid->viewport(), b, m, at);
    else QTest::mouseClick(grid->viewport(), b, m, at);
    settle();
  }
  void key(QWidget* to, int k, Qt::KeyboardModifiers m = {}, const QString& text = {}) {
    QTest::keyClick(to, Qt::Key(k), m);
    (void)text;
    settle();
  }
  void type(QWidget* to, const QString& text, Qt::KeyboardModifiers m = {}) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, m, text);
    QApplication::sendEvent(to, &press);
    settle();
  }

  testing_support::TempHome home;
  History saved_;
  QWidget* window = nullptr;
  history_page::HistoryPage* page = nullptr;
};

TEST_F(HistoryPageTest, EmptyMatchingAndNothingMatching) {
  seed(0, 0);
  open();
  EXPECT_TRUE(find("history-empty"));
  EXPECT_FALSE(find("history-toolbar"));
  TearDown();
  seed(3, 3);
  open();
  EXPECT_FALSE(find("history-empty"));
  EXPECT_EQ(find<kit::Text>("history-count")->text(), "3 captures");
  EXPECT_EQ(page->grid()->columns(), 3u);
  page->search()->set_text("no such thing");
  settle();
  EXPECT_TRUE(find("history-nothing"));
  EXPECT_EQ(find<kit::Text>("history-count")->text(), "0 of 3");
  click("clear-filters-here");
  EXPECT_EQ(page->search()->text(), "");
  EXPECT_TRUE(find("history-grid"));
  EXPECT_FALSE(find("clear-filters"));
}

// The search field gives way to the pills: at the narrowest window the
// filters bar is one row, and a wide one gives the field its 240 px.
TEST_F(HistoryPageTest, TheFiltersBarIsOneRowDownToTheNarrowestWindow) {
  seed(12, 0);
  open();
  for (int width : {720, 900, 1180}) {
    SCOPED_TRACE(width);
    window->resize(width, 780);
    page->setGeometry(0, 36, width, 744);
    settle();
    EXPECT_EQ(find<kit::Text>("history-count")->text(), "12 captures");
    QWidget* search = page->search();
    EXPECT_GE(search->width(), 140);
    EXPECT_LE(search->width(), 240);
    QWidget* filters = find("history-filters");
    ASSERT_TRUE(filters);
    for (int menu = 0; menu < 4; ++menu) {
      QWidget* pill = find(fmt::format("filter-{}", menu).c_str());
      ASSERT_TRUE(pill) << menu;
      EXPECT_EQ(pill->geometry().center().y(), search->geometry().center().y()) << menu << " wrapped";
      EXPECT_LE(pill->geometry().right(), filters->width()) << menu;
    }
    if (width >= 1180) {
      EXPECT_EQ(search->width(), 240);
    }
  }
}

// Buttons the offer no longer has are gone at once, before their deletion runs.
TEST_F(HistoryPageTest, ReplacedActionsAreHiddenAtOnce) {
  seed(3, 2);
  open();
  ASSERT_TRUE(pump_until([&] { return !actions().empty(); }));
  ASSERT_EQ(actions().front(), "upload");
  auto h = history::global().get();
  h.entries[2].url = "https://i.example/3.png";
  history::global().set(h);
  page->render();  // no event is processed, so no deferred deletion has run
  const std::vector<std::string> shown = actions();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "upload"), 0);
  ASSERT_TRUE(pump_until([&] { return !actions().empty(); }));
  EXPECT_EQ(actions().front(), "copy-link");
}

TEST_F(HistoryPageTest, RevealSelectsAndScrollsOnlyWhenOutOfView) {
  seed(90, 0);  // 30 rows of three
  open(id(40));
  auto* bar = page->grid()->verticalScrollBar();
  EXPECT_EQ(page->state().active, id(40));
  const auto cell = page->grid()->visible_cell(id(40));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->first.height(), 148);  // whole, near the middle
  const int at = bar->value();
  page->reveal(id(41));  // on a row in view: nothing moves
  settle();
  EXPECT_EQ(bar->value(), at);
  EXPECT_EQ(page->state().active, id(41));
  page->reveal(id(1));
  settle();
  EXPECT_TRUE(page->grid()->visible_cell(id(1)));
  EXPECT_GT(bar->value(), at);
}

TEST_F(HistoryPageTest, ActionsFollowTheCaptureAndItsFile) {
  seed(3, 2);  // the oldest capture's file is missing
  auto h = history::global().get();
  h.entries[2].url = "https://i.example/3.png";
  h.texts[id(2)] = "read text";
  h.uploading.insert(id(2));
  history::global().set(h);
  open();
  using V = std::vector<std::string>;
  EXPECT_EQ(actions(), (V{"copy-link", "draw-on", "copy-image", "open-file", "show-file"}));
  click_cell(id(2));
  // The row is built again after the click's events: waited for, as a loaded machine runs them late.
  const V with_text{"actions-caption", "draw-on", "copy-image", "copy-text", "open-file", "show-file"};
  pump_until([&] { return actions() == with_text; });
  EXPECT_EQ(actions(), with_text);
  click_cell(id(1));
  ASSERT_TRUE(pump_until([&] { return find("capture-gone") != nullptr; }));
  EXPECT_EQ(actions(), (V{}));
  // A right press on it opens no menu, not even for a frame: it has neither file nor link.
  click_cell(id(1), {}, Qt::RightButton);
  EXPECT_FALSE(page->state().capture_menu);
  EXPECT_FALSE(find("capture-menu"));
  // One with a link gets its menu.
  click_cell(id(3), {}, Qt::RightButton);
  ASSERT_TRUE(find("capture-menu"));
  EXPECT_TRUE(find("capture-row-1"));
  EXPECT_TRUE(find("capture-row-0"));
}

TEST_F(HistoryPageTest, KeysMoveTypeAndUnwind) {
  seed(5, 5, {"Files", "Mail"});
  open();
  page->setFocus();
  settle();
  EXPECT_EQ(history_model::active_id(page->state(), history::global().get()), id(5));
  key(page, Qt::Key_Down);
  EXPECT_EQ(page->state().active, id(2));  // one row of three down
  // A plain letter types into the search from anywhere; Alt and Ctrl do not.
  type(page, "m", Qt::AltModifier);
  EXPECT_EQ(page->search()->text(), "");
  type(page, "M", Qt::ShiftModifier);
  EXPECT_EQ(page->search()->text(), "M");
  EXPECT_TRUE(page->search()->hasFocus());
  EXPECT_EQ(find<kit::Text>("history-count")->text(), "2 of 5");
  // In the field, Ctrl+A selects its text and picks nothing; Up still moves.
  key(page->search(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_TRUE(page->state().picked.empty());
  key(page->search(), Qt::Key_Up);
  // Escape empties the field, then gives the focus back.
  key(page->search(), Qt::Key_Escape);
  EXPECT_EQ(page->search()->text(), "");
  EXPECT_TRUE(page->search()->hasFocus());
  key(page->search(), Qt::Key_Escape);
  EXPECT_FALSE(page->search()->hasFocus());
  // Ctrl+A picks every shown capture; Escape drops the pick first.
  key(page, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(page->state().picked.size(), 5u);
  key(page, Qt::Key_Escape);
  EXPECT_TRUE(page->state().picked.empty());
  // A repeated Ctrl+A acts only on its first press.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, "a", true);
  QApplication::sendEvent(page, &repeat);
  settle();
  EXPECT_TRUE(page->state().picked.empty());
}

TEST_F(HistoryPageTest, AHeldArrowShowsThumbnailsUntilItRests) {
  seed(9, 9);
  open();
  page->setFocus();
  for (int i = 0; i < 2; ++i) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), i > 0);
    QApplication::sendEvent(page, &down);
  }
  page->render();
  EXPECT_TRUE(page->state().hurrying);
  EXPECT_TRUE(page->pane()->view().hurrying);
  ASSERT_TRUE(pump_until([&] { return !page->pane()->view().hurrying; }, std::chrono::milliseconds(1000)));
  EXPECT_FALSE(page->state().hurrying);
}

TEST_F(HistoryPageTest, FilterMenusOpenCloseAndApply) {
  seed(4, 4, {"Files", "Mail"});
  open();
  QWidget* pill = find("filter-2");
  ASSERT_TRUE(pill);
  QTest::mousePress(pill, Qt::LeftButton, {}, pill->rect().center());
  QTest::mouseRelease(pill, Qt::LeftButton, {}, pill->rect().center());
  settle();
  ASSERT_TRUE(find("filter-menu"));
  EXPECT_EQ(find("filter-row-1")->property("text").toString(), "Files");
  // Pressing the open pill closes its menu.
  QTest::mousePress(pill, Qt::LeftButton, {}, pill->rect().center());
  QTest::mouseRelease(pill, Qt::LeftButton, {}, pill->rect().center());
  settle();
  EXPECT_FALSE(find("filter-menu"));
  // A right press outside closes it too, and the next left press reopens it.
  QTest::mousePress(pill, Qt::LeftButton, {}, pill->rect().center());
  settle();
  QTest::mousePress(find("history-grid"), Qt::RightButton, {}, QPoint(5, 5));
  settle();
  EXPECT_FALSE(find("filter-menu"));
  QTest::mousePress(pill, Qt::LeftButton, {}, pill->rect().center());
  settle();
  ASSERT_TRUE(find("filter-menu"));
  click("filter-row-2");
  EXPECT_FALSE(find("filter-menu"));
  EXPECT_EQ(page->state().filter.app, "Mail");
  EXPECT_EQ(find<kit::Text>("history-count")->text(), "2 of 4");
  EXPECT_EQ(pill->property("text").toString(), "Mail");
}

// A click on a menu row leaves the keys with the page, even though the menu
// it was in goes away (or is rebuilt, as the take-down's is after its first
// press): keys are sent to the window as the display sends them, so they
// reach whatever holds the focus.
TEST_F(HistoryPageTest, KeysStillWorkAfterAChoiceInAMenu) {
  seed(4, 4, {"Files", "Mail"});
  auto h = history::global().get();
  h.entries[3].url = "https://i.example/4.png";
  h.entries[3].delete_ = "code";
  history::global().set(h);
  struct Case {
    const char* name;
    const char* opener;  // a pill, or none for the capture menu
    const char* row;
    bool stays_open;
  };
  const Case cases[] = {
      {"a filter row", "filter-2", "filter-row-2", false},
      {"Copy link", nullptr, "capture-row-1", false},
      {"the first press of the take-down", nullptr, "capture-row-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    click_cell(id(4));
    if (c.opener) {
      QWidget* pill = find(c.opener);
      ASSERT_TRUE(pill);
      QTest::mousePress(pill, Qt::LeftButton, {}, pill->rect().center());
      QTest::mouseRelease(pill, Qt::LeftButton, {}, pill->rect().center());
      settle();
    } else {
      click_cell(id(4), {}, Qt::RightButton);
    }
    click(c.row);
    ASSERT_TRUE(QApplication::focusWidget());
    QWindow* keys = window->windowHandle();
    if (c.stays_open) {
      ASSERT_TRUE(find("capture-menu"));
      EXPECT_EQ(find(c.row)->property("text").toString(), "Again: it stops working for everyone");
      QTest::keyClick(keys, Qt::Key_Escape);
      settle();
      EXPECT_FALSE(page->state().capture_menu);
      EXPECT_FALSE(find("capture-menu"));
    }
    const auto active = history_model::active_id(page->state(), history::global().get());
    QTest::keyClick(keys, Qt::Key_Right);
    settle();
    EXPECT_NE(history_model::active_id(page->state(), history::global().get()), active);
    QTest::keyClick(keys, 'x');
    settle();
    EXPECT_EQ(page->search()->text(), "x");
    EXPECT_TRUE(page->search()->hasFocus());
    // Escape empties the field, a second gives the focus back, and Ctrl+F
    // takes it again.
    QTest::keyClick(keys, Qt::Key_Escape);
    QTest::keyClick(keys, Qt::Key_Escape);
    settle();
    EXPECT_EQ(page->search()->text(), "");
    EXPECT_FALSE(page->search()->hasFocus());
    QTest::keyClick(keys, Qt::Key_F, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(page->search()->hasFocus());
    delete window;
    window = nullptr;
  }
}

TEST_F(HistoryPageTest, PickedCapturesActTogether) {
  seed(12, 0);  // no file exists: the paste queue can offer none of them
  auto h = history::global().get();
  h.entries[0].url = "https://i.example/1.png";
  h.entries[5].url = "https://i.example/6.png";
  history::global().set(h);
  open();
  page->setFocus();
  click_cell(id(6));
  click_cell(id(1), Qt::ControlModifier);
  EXPECT_EQ(actions(), (std::vector<std::string>{"actions-caption", "picked-0", "picked-1", "picked-2", "picked-3"}));
  click("picked-0");
  EXPECT_EQ(notice(), "Could not copy the images");
  key(page, Qt::Key_A, Qt::ControlModifier);
  click("picked-2");  // ten without a link: needs no second press
  EXPECT_EQ(notice(), "Uploading 10");
  EXPECT_EQ(history::global().get().uploading.size(), 10u);
  auto more = history::global().get();
  more.uploading.clear();
  more.entries.push_back(more.entries.back());
  more.entries.back().id = id(13);
  more.entries.back().url.reset();
  history::global().set(more);
  key(page, Qt::Key_A, Qt::ControlModifier);
  click("picked-2");
  EXPECT_EQ(notice(), "Press Upload again to upload all 11. Anyone with a link can see it.");
  EXPECT_TRUE(history::global().get().uploading.empty());
  click("picked-2");
  EXPECT_EQ(notice(), "Uploading 11");
  EXPECT_EQ(history::global().get().uploading.size(), 11u);
}

TEST_F(HistoryPageTest, ZoomKeysAndWordMarks) {
  seed(1, 1);
  home.write("text/" + std::to_string(id(1)) + ".json", R"([[40,20,60,10,"Total:"],[10,100,30,10,"other"]])");
  auto h = history::global().get();
  h.texts[id(1)] = "Total: 42 other";
  h.entries[0].lookup = history::searchable(h.entries[0], h.texts);
  history::global().set(h);
  open();
  page->setFocus();
  auto* pane = page->pane();
  ASSERT_TRUE(pump_until([&] { return find("zoom") != nullptr; }));
  const QString fitted = find("zoom-reset")->property("text").toString();
  key(page, Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_TRUE(page->state().zoom);
  EXPECT_NE(find("zoom-reset")->property("text").toString(), fitted);
  key(page, Qt::Key_0, Qt::ControlModifier);
  EXPECT_FALSE(page->state().zoom);
  EXPECT_TRUE(pane->mark_frames().empty());
  page->search()->set_text("total");
  settle();
  const auto frames = pane->mark_frames();
  ASSERT_EQ(frames.size(), 1u);
  // The 320 x 200 capture fits at scale 1, centred; each frame reaches 3 px beyond its word.
  const double left = (pane->width() - 320) / 2.0, top = (pane->height() - 200) / 2.0;
  EXPECT_EQ(frames[0], QRectF(left + 37, top + 17, 66, 16));
}

// A search keystroke that changes the grid but keeps the pictured capture
// leaves the picture pane as it was: it is not painted again.
TEST_F(HistoryPageTest, ASearchThatKeepsThePicturedCaptureLeavesThePaneAlone) {
  seed(6, 6, {"Mail", "Files", "Fax"});  // the newest capture is from Fax
  open();
  Paints paints;
  page->pane()->installEventFilter(&paints);
  const auto& h = history::global().get();
  type(page, "f");  // the first word also brings the filters bar's "Clear"
  ASSERT_TRUE(pump_until([&] { return history_model::shown_count(page->state(), h) == 4; }));
  settle();
  paints.count = 0;
  const uint64_t grid_paints = page->grid()->paints();
  type(page->search(), "a");
  ASSERT_TRUE(pump_until([&] { return page->grid()->paints() > grid_paints; }));
  settle();
  EXPECT_EQ(history_model::shown_count(page->state(), h), 2u);
  EXPECT_EQ(page->state().pictured, id(6));
  EXPECT_EQ(paints.count, 0);
}

// The count keeps the width of its widest text: a keystroke whose count is
// a digit shorter ("12 of 12", then "3 of 12") moves nothing in the filters
// bar, so the search field and the pills are not laid out or painted again.
TEST_F(HistoryPageTest, ASearchThatShortensTheCountLeavesTheFiltersBarAlone) {
  seed(12, 12, {"Fax", "Fox", "Fun", "Fig"});
  open();
  Paints paints;
  const auto& h = history::global().get();
  type(page, "f");  // the first word also brings the filters bar's "Clear"
  ASSERT_TRUE(pump_until([&] { return find<kit::Text>("history-count")->text() == "12 of 12"; }));
  settle();
  QWidget* filters = find("history-filters");
  ASSERT_TRUE(filters);
  const QRect before = filters->geometry();
  for (int menu = 0; menu < 4; ++menu) find(fmt::format("filter-{}", menu).c_str())->installEventFilter(&paints);
  type(page->search(), "a");
  ASSERT_TRUE(pump_until([&] { return history_model::shown_count(page->state(), h) == 3; }));
  settle();
  EXPECT_EQ(find<kit::Text>("history-count")->text(), "3 of 12");
  EXPECT_EQ(filters->geometry(), before);
  EXPECT_EQ(paints.count, 0);
}

TEST_F(HistoryPageTest, ThePageStopsObservingWhenItGoes) {
  seed(2, 2);
  const size_t before = history::global().observer_count();
  open();
  EXPECT_EQ(history::global().observer_count(), before + 1);
  delete window;
  window = nullptr;
  EXPECT_EQ(history::global().observer_count(), before);
  history::global().update([](History& h) { ++h.generation; });  // no page left to tell
}

}  // namespace

// The heights the page's parts are drawn at: the filter pills (5 px padding, a
// 17 px line and a 1 px border) and the zoom bar (24 px buttons, 3 px padding
// and a 1 px border).
TEST_F(HistoryPageTest, FilterPillsAndTheZoomBarHaveTheirHeights) {
  seed(3, 3);
  open();
  click_cell(id(3));
  struct Case {
    const char* id;
    int height;
  };
  for (const Case& c :
       {Case{"filter-0", 29}, Case{"filter-1", 29}, Case{"filter-2", 29}, Case{"filter-3", 29}, Case{"zoom", 32}}) {
    QWidget* w = find(c.id);
    ASSERT_TRUE(w) << c.id;
    EXPECT_EQ(w->height(), c.height) << c.id;
  }
}

// The toolbar's bottom row and the details column's left column are the
// divider laid over what is under them; the row and column next to them are not.
TEST_F(HistoryPageTest, TheToolbarAndTheDetailsColumnAreEdgedWithTheDivider) {
  seed(3, 3);
  open();
  click_cell(id(3));
  const QImage shot = window->grab().toImage();
  auto over = [](QColor under) {
    QImage one(1, 1, QImage::Format_ARGB32);
    one.fill(under);
    QPainter p(&one);
    p.fillRect(0, 0, 1, 1, theme::translucent(theme::Translucent::Divider));
    p.end();
    return one.pixelColor(0, 0).name().toStdString();
  };
  QWidget* toolbar = find("history-toolbar");
  QWidget* details = find("history-details");
  ASSERT_TRUE(toolbar && details);
  struct Case {
    const char* what;
    QPoint edge, beside;  // in the window
  };
  for (const Case& c :
       {Case{"toolbar bottom", toolbar->mapTo(window, QPoint(5, toolbar->height() - 1)),
             toolbar->mapTo(window, QPoint(5, toolbar->height() - 2))},
        Case{"details left", details->mapTo(window, QPoint(0, 5)), details->mapTo(window, QPoint(1, 5))}}) {
    const QColor beside = shot.pixelColor(c.beside);
    const std::string edge = shot.pixelColor(c.edge).name().toStdString();
    EXPECT_NE(edge, beside.name().toStdString()) << c.what;
    EXPECT_EQ(edge, over(beside)) << c.what;
  }
}
