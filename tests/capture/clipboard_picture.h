// The capture tests' look at the clipboard's picture.
#pragma once
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <gtest/gtest.h>

namespace testing_support {

// The picture on the clipboard: its PNG, the only type offered.
inline QImage clipboard_picture() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  EXPECT_EQ(data->formats(), QStringList{"image/png"});
  return QImage::fromData(data->data("image/png"), "PNG");
}

}  // namespace testing_support
