/*
 * Checks how a font choice is resolved to a file on disk and how a Qt key press is turned into a
 * KeyDown. The font test starts from an empty folder named by QUARLOX_FONT_ROOT and adds entries
 * as it goes, so each lookup depends on the steps before it. Its links lead into
 * /usr/share/fonts/truetype, where the linked fonts must be installed. The key test runs a table
 * of presses through key_of and needs no window.
 */
#include <QKeyEvent>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "annotate/fonts.h"
#include "annotate/view.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// A font root of the test's own, holding links to some installed files.
class FontRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path() / "fonts";
    fs::create_directories(root);
    // The variable belongs to the whole process, so TearDown removes it to keep later tests from
    // inheriting this root.
    setenv("QUARLOX_FONT_ROOT", root.c_str(), 1);
  }
  void TearDown() override { unsetenv("QUARLOX_FONT_ROOT"); }
  // A symlink can be made without its target, so a font that is not installed fails later, at the
  // lookup.
  void link(const std::string& file) {
    fs::create_directories((root / file).parent_path());
    fs::create_symlink(fs::path("/usr/share/fonts/truetype") / file, root / file);
  }
  testing_support::TempHome home;
  fs::path root;
};

TEST_F(FontRoot, TheFirstCandidateThatIsAFileWins) {
  // The same lookups succeed further down, so an empty answer must not be remembered.
  EXPECT_FALSE(annotate::face(annotate::Font::Sans));
  EXPECT_TRUE(annotate::fonts_here().empty());
  // A folder where the file should be is no font.
  fs::create_directories(root / "dejavu/DejaVuSans.ttf");
  link("liberation2/LiberationSans-Regular.ttf");
  auto sans = annotate::face(annotate::Font::Sans);
  ASSERT_TRUE(sans);
  EXPECT_EQ(sans->first, root / "liberation2/LiberationSans-Regular.ttf");
  EXPECT_EQ(sans->second, "Liberation Sans");
  link("dejavu/DejaVuSerif.ttf");
  const auto here = annotate::fonts_here();
  // Mono has no file yet and is left out of the list.
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0], (std::pair<annotate::Font, std::string>{annotate::Font::Sans, "Sans"}));
  EXPECT_EQ(here[1], (std::pair<annotate::Font, std::string>{annotate::Font::Serif, "Serif"}));
  EXPECT_FALSE(annotate::face(annotate::Font(3)));
  // A broken link counts as absent.
  fs::create_symlink(root / "nowhere.ttf", root / "liberation2/LiberationMono-Regular.ttf");
  EXPECT_FALSE(annotate::face(annotate::Font::Mono));
}

TEST(Keys, CtrlIsControlAndCommandAltIsOptionAltGrTypes) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    const char* name;
    bool control, option, shift;
  };
  // Ctrl+Z carries the text 0x1A yet must be named "z", so the text alone cannot supply the name.
  const Case cases[] = {
      {Qt::Key_Z, Qt::ControlModifier, "\x1a", "z", true, false, false},
      {Qt::Key_E, Qt::AltModifier, "e", "e", false, true, false},
      {Qt::Key_E, Qt::GroupSwitchModifier, QString::fromUtf8("\u20ac"), "e", false, false, false},  // AltGr
      {Qt::Key_A, Qt::ShiftModifier, "A", "a", false, false, true},
      {Qt::Key_Return, Qt::NoModifier, "\r", "enter", false, false, false},
      {Qt::Key_Enter, Qt::KeypadModifier, "\r", "enter", false, false, false},
      {Qt::Key_Space, Qt::NoModifier, " ", "space", false, false, false},
      {Qt::Key_Escape, Qt::NoModifier, "\x1b", "escape", false, false, false},
      {Qt::Key_Backspace, Qt::NoModifier, "\b", "backspace", false, false, false},
      {Qt::Key_Tab, Qt::NoModifier, "\t", "tab", false, false, false},
      {Qt::Key_Left, Qt::NoModifier, "", "other", false, false, false},
  };
  for (const Case& c : cases) {
    const QKeyEvent e(QEvent::KeyPress, c.key, c.modifiers, c.text);
    const annotate::KeyDown k = annotate::key_of(e);
    EXPECT_EQ(k.key, c.name);
    EXPECT_EQ(k.text, c.text.toStdString()) << c.name;
    EXPECT_EQ(k.control, c.control) << c.name;
    EXPECT_EQ(k.command, c.control) << c.name;
    // AltGr arrives as GroupSwitchModifier and must leave option false, while its euro sign stays
    // in text.
    EXPECT_EQ(k.option, c.option) << c.name;
    EXPECT_EQ(k.shift, c.shift) << c.name;
  }
}

}  // namespace
