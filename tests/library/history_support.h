// Helpers shared by the history tests: a set time zone, entries, pictures, a
// data folder of their own and log lines.
#pragma once
#include <QImage>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "library/history_line.h"
#include "library/thumbnail.h"
#include "support/temp_home.h"

namespace history_support {

// Sets TZ for the life of the scope.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Unix milliseconds of a UTC date and time.
inline uint64_t utc_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const sys_days day{year_month_day{year(y), month(m), std::chrono::day(d)}};
  return static_cast<uint64_t>(duration_cast<milliseconds>(day.time_since_epoch()).count()) +
         static_cast<uint64_t>(((hh * 60 + mm) * 60 + ss)) * 1000;
}

// A capture of 10 x 20 pixels.
inline history::Entry entry(uint64_t id, std::string path = "/s/a.png", std::string app = "", std::string title = "") {
  history::Entry e;
  e.id = id;
  e.path = path;
  e.app = std::move(app);
  e.title = std::move(title);
  e.width = 10;
  e.height = 20;
  return e;
}

// A data folder of the test's own, with the thumbnails folder found anew in it.
class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { history::testing::forget_thumbnails_dir(); }
  void TearDown() override { history::testing::forget_thumbnails_dir(); }
  testing_support::TempHome home;
};

inline QImage solid(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(c);
  return img;
}

// The log's messages without their time stamps.
inline std::vector<std::string> log_messages(const testing_support::TempHome& home) {
  std::vector<std::string> out;
  const std::string text = home.read("quarlox.log");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // "YYYY-MM-DD HH:MM:SS.mmm " is 24 bytes.
    if (line.size() > 24) out.push_back(line.substr(24));
  }
  return out;
}

}  // namespace history_support
