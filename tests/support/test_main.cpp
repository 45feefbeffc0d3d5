// Test entry point: every test program gets a QApplication on the offscreen
// platform, so widget tests and code that posts to the UI thread both work.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/main.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!std::getenv("QT_FONT_DPI")) setenv("QT_FONT_DPI", "96", 1);
  QApplication app(argc, argv);
  // The lower floors reach the cards and the clipboard as they do in the app.
  app_main::install_hooks();
  return RUN_ALL_TESTS();
}
