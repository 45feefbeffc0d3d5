// The Settings page: one keystroke in the file-name field to settings.json
// written (the page compares the whole record, then the settings are saved
// through a temporary file, fsync and rename), and a caret move, which
// compares and writes nothing.
#include <QApplication>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "kit/text_input.h"
#include "services/settings.h"
#include "windows/settings_page.h"
#include "offscreen_main.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path home;
  QWidget* window = nullptr;
  settings_page::SettingsPage* page = nullptr;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "quarlox-bench-XXXXXX").string();
    home = mkdtemp(templ.data());
    setenv("QUARLOX_HOME", home.c_str(), 1);
    settings_page::SettingsPage::set_system_check([](const std::string&) { return false; });
    settings::global().set(settings::Settings{});
    window = new QWidget;
    auto* layout = new QVBoxLayout(window);
    page = settings_page::SettingsPage::new_(window);
    layout->addWidget(page);
    window->resize(1180, 780);
    window->show();
    QApplication::processEvents();
  }
  ~Fixture() {
    delete window;
    fs::remove_all(home);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_ino;
}

// One character typed: settings.json is written once, as a new file.
void BM_OneFieldChangeWritten(benchmark::State& state) {
  Fixture& f = fixture();
  text_input::TextInput* field = f.page->inputs().file_name;
  const fs::path file = f.home / "settings.json";
  size_t n = 0;
  for (auto _ : state) {
    const ino_t before = inode(file);
    field->insert(n++ % 2 ? "x" : "y");
    if (inode(file) == before) state.SkipWithError("settings.json was not written");
  }
}
BENCHMARK(BM_OneFieldChangeWritten)->Unit(benchmark::kMicrosecond);

// A caret move notifies too; the page compares and writes nothing.
void BM_CaretMoveWritesNothing(benchmark::State& state) {
  Fixture& f = fixture();
  text_input::TextInput* field = f.page->inputs().file_name;
  const fs::path file = f.home / "settings.json";
  const ino_t before = inode(file);
  for (auto _ : state) {
    field->left();
    field->right();
  }
  if (inode(file) != before) state.SkipWithError("a caret move wrote settings.json");
}
BENCHMARK(BM_CaretMoveWritesNothing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return run_offscreen_benchmarks(argc, argv); }
