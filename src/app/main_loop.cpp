#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "services/hotkey.h"
#include "services/instance.h"
#include "services/desktop.h"
#include "app/main_loop.h"
#include "services/paths.h"
#include "services/log.h"
#include "services/instance_lock.h"
#include "services/carry_over.h"
#include "services/platform.h"
#include "services/session.h"
#include "services/settings.h"
#include "services/theme.h"
#include "services/x11.h"
#include "app/display_lost.h"
#include "app/tray.h"
#include "app/update.h"
#include "annotate/annotate.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/ui.h"
#include "capture/capture.h"
#include "capture/output.h"
#include "capture/clipboard.h"
#include "capture/clipboard_server.h"
#include "capture/png_save.h"
#include "capture/freeze.h"
#include "capture/overlay.h"
#include "capture/warm_up.h"
#include "capture/paste_queue.h"
#include "cards/corner.h"
#include "cards/preview.h"
#include "cards/toast.h"
#include "kit/kit.h"
#include "kit/probe.h"
#include "kit/text_input.h"
#include "library/history.h"
#include "library/history_upload.h"
#include "library/notify.h"
#include "library/ocr.h"
#include "library/upload.h"
#include "windows/main_window.h"
#include "windows/settings_page.h"

using settings::Settings;

namespace app_main {

Args parse_args(const std::vector<std::string>& argv) {
  Args a;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--hotkey") {
      if (i + 1 < argv.size()) a.hotkey = argv[++i];
      else a.hotkey.reset();
    } else if (arg == "--settings") {
      a.settings = true;
    } else if (arg == "--history") {
      a.history = true;
    } else if (arg == "--after-update") {
      a.after_update = true;
    } else if (arg == "--folders") {
      a.folders = true;
    }
  }
  return a;
}

std::string start_line() {
  std::string line = fmt::format("Quarlox {} {}", QUARLOX_VERSION, QUARLOX_PROFILE);
  auto exe = base::executable_path();
  if (!exe) return line;
  struct stat st;
  if (stat(exe->c_str(), &st) == 0) {
    line += ", written " + base::format_time(std::chrono::system_clock::from_time_t(st.st_mtime), "%Y-%m-%d %H:%M");
  }
  line += ", from " + *exe;
  return line;
}

std::string socket_name() { return instance::socket_name(); }

namespace {

// The hidden window that keeps the app alive with no other window open and
// follows the desktop's light and dark look.
class KeepAlive : public QWidget {
 public:
  KeepAlive() {
    setObjectName(QStringLiteral("keep-alive"));
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_DontShowOnScreen, false);
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (!quitting && !base::quitting()) {
      paths::log("asked from outside to close the hidden window, which stays open until the app quits");
      e->ignore();
    }
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ThemeChange) appearance_changed();
    return QWidget::event(e);
  }

 public:
  static void appearance_changed() {
    theme::apply();
    tray::match_taskbar();
  }
  bool quitting = false;
};

KeepAlive* keep_alive = nullptr;

base::Status open_keep_alive() {
  keep_alive = new KeepAlive();
  keep_alive->winId();  // the native window exists from now on, never mapped
  if (!keep_alive->windowHandle()) return base::fail("the window system made no window");
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, keep_alive, [] { keep_alive->quitting = true; });
  // The observer also runs once right after the window has been opened.
  QTimer::singleShot(0, keep_alive, [] { KeepAlive::appearance_changed(); });
  return base::ok();
}

int exit_status = 0;

// SIGTERM, SIGINT and SIGHUP end the app through its quit path.
int signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  char c = 1;
  (void)!write(signal_pipe[1], &c, 1);
}

void watch_quit_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  auto* n = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(n, &QSocketNotifier::activated, qApp, [] {
    char buf[16];
    while (read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    base::quit_app();
  });
}

void on_socket_line(const std::string& line) {
  if (line == REOPEN_MESSAGE) {
    // Reopening the app while it runs brings the main window forward.
    main_window::show(std::nullopt, std::nullopt);
    return;
  }
#ifdef QUARLOX_TEST_BUILD
  if (instance::run_test_command(line)) return;
#endif
  paths::log("ignored an unknown message on the local socket");
}

// Warms what the first press uses (the overlays' buffers and windows), then
// runs `done`. Nothing shows meanwhile, and a press during it (the hotkey
// taken before it, as the test builds may ask) opens its session as usual.
void warm_up(std::function<void()> done) {
  const auto started = std::chrono::steady_clock::now();
  overlay::warm_up([started, done = std::move(done)] {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    paths::log(fmt::format("warmed up in {} ms", took.count()));
    if (done) done();
  });
}

// Test builds: how long to hold the warm-up back once the hotkey is taken,
// so that the tests can press the hotkey before it; none otherwise.
std::optional<int> warm_up_delay_for_tests() {
#ifdef QUARLOX_TEST_BUILD
  if (const char* d = std::getenv("QUARLOX_TEST_WARM_UP_DELAY_MS")) return std::atoi(d);
#endif
  return std::nullopt;
}

// Makes the capture's buffers and has the screen read into them on a
// worker (capture::warm_buffers), then runs `then` on the UI thread. Where
// page faults are dear, the X server's first write into an 8K screen's
// buffer takes hundreds of milliseconds, however it is asked for.
void warm_capture_buffers(std::function<void()> then) {
  auto list = capture::monitors();
  if (!list) {
    then();
    return;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(then));
  auto body = [list = std::move(*list), shared] {
    capture::warm_buffers(list);
    base::post_ui([shared] { (*shared)(); });
  };
  if (auto started = base::spawn_detached("warm-buffers", std::move(body)); !started) {
    paths::log(fmt::format("could not warm the capture buffers: {:#}", started.error()));
    (*shared)();
  }
}

void take_hotkey(const std::string& hotkey_text, StartOptions options);

// Run once by the event loop: brings every part of the app up, the tray icon
// first; the hotkey follows once the warm-up is done.
void start(Settings record, StartOptions options) {
  // The hotkey and the screenshots folder are taken from the record before it
  // becomes the settings global.
  const std::string hotkey_text = record.hotkey;
  const std::filesystem::path screenshots = record.screenshots_folder();
  settings::global().set(std::move(record));
  // The look and the motion follow the settings for the life of the app.
  theme::apply();
  kit::apply_motion();
  settings::global().subscribe([](const Settings&) { theme::apply(); });
  settings::global().subscribe([](const Settings&) { kit::apply_motion(); });
  text_input::bind_keys();
  if (auto opened = open_keep_alive(); !opened) {
    give_up(fmt::format("could not open its window ({:#})", opened.error()));
    return;
  }
  // The hotkey is taken once what the first press uses is warm (the capture
  // buffers from here on, beside the rest of the start): a press before
  // would wait for the X server's first writes into the buffers and onto the
  // screen (half a second on an 8K screen where page faults are dear).
  warm_capture_buffers([hotkey_text, options] {
    if (auto delay = warm_up_delay_for_tests()) {
      take_hotkey(hotkey_text, options);
      QTimer::singleShot(*delay, qApp, [] { warm_up(nullptr); });
      return;
    }
    warm_up([hotkey_text, options] { take_hotkey(hotkey_text, options); });
  });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, imp::quit_handler);
  tray::install();
  // The cards' windows are made (unmapped) before anything can show a card.
  toast::warm_up();
  preview::warm_up();
  // The workers a capture hands its picture to, before the hotkey can start one.
  history::start(screenshots);
  output::remove_stale_partials(screenshots);
  upload::start();
  ocr::start();
  paste_queue::start();
  update::start();
}

// Takes the hotkey and brings up what follows it: the first window and the
// ready line.
void take_hotkey(const std::string& hotkey_text, StartOptions options) {
  if (auto installed = hotkey::install(hotkey_text); !installed) {
    give_up(fmt::format("could not set up the hotkey ({:#})", installed.error()));
    return;
  }
  // With no hotkey to press, the Settings page opens so that one can be chosen.
  const bool registered = hotkey::global()->registered.has_value();
  if (!registered || options.show_settings) main_window::show(main_window::Page::Settings, std::nullopt);
  else if (options.show_history) main_window::show(main_window::Page::History, std::nullopt);
  // A first run writes its settings file at once, with a --hotkey given.
  if (options.first_run) (void)settings::update([](Settings&) {});
  // "elevated" stays in the line for its readers; nothing runs elevated here.
  paths::log(fmt::format("ready, hotkey {}, active={}, elevated={}, first run={}",
                         hotkey::pretty(hotkey::global()->text), registered, false, options.first_run));
  if (options.after_update) {
    paths::log("this copy was started by an update");
    toast::show(toast_kind::Toast::plain(toast_kind::Kind::Updated));
  }
  // Asks nothing on X11, where capturing the screen needs no permission.
  desktop::ask_to_capture_screen();
}

}  // namespace

void imp::quit_handler() {
  paths::log("the app is quitting");
  paste_queue::stop();
  tray::remove();
}

// The modules on lower floors reach the cards, the clipboard writers, the
// capture and the tray through these calls.
void install_hooks() {
  // The desktop portal's changes reach the keep-alive window's observer too:
  // under a fixed theme they change no palette, yet the tray's emblem follows them.
  theme::set_hooks({.appearance_changed = [] { KeepAlive::appearance_changed(); }});
  notify::set_hooks({
      .show_toast = [](toast_kind::Toast t) { toast::show(std::move(t)); },
      .show_preview = [](QImage picture, uint64_t id, uint32_t width,
                         uint32_t height) { preview::show(std::move(picture), id, width, height); },
      .copy_text = [](const std::string& text) { return output::copy_text(text); },
  });
  overlay::set_hooks({
      .hide_for_capture = [] { return corner::clear_for_capture(); },
      .present_held_toast = [] { toast::present_held(); },
  });
  toast::set_hooks({
      .open_settings = [] { main_window::show(main_window::Page::Settings, std::nullopt); },
      .install_update = [] { update::install(); },
  });
  preview::set_hooks({
      .open_history = [](uint64_t id) { main_window::show(main_window::Page::History, id); },
      .draw = [](uint64_t id) { annotate::open(id); },
  });
  update::set_hooks({.remove_tray = [] { tray::remove(); }});
  hotkey::set_hooks({
      .start_capture = [] { overlay::begin(); },
      .set_tooltip = [](std::string_view tooltip) { tray::set_tooltip(tooltip); },
  });
  settings_page::set_hooks({
      .offer = []() -> std::optional<settings_page::Offer> {
        const update::Updates& u = update::global().get();
        if (!u.available) return std::nullopt;
        return settings_page::Offer{u.available->version, u.installing};
      },
      .install = [] { update::install(); },
      .observe =
          [](std::function<void()> changed) {
            return update::global().watch([changed = std::move(changed)](const update::Updates&) { changed(); });
          },
  });
}

namespace {

// Qt's xcb platform aborts without a display: find out first.
std::optional<std::string> display_problem(int argc, char** argv) {
  std::string platform;
  if (const char* p = std::getenv("QT_QPA_PLATFORM")) platform = p;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "-platform") platform = argv[i + 1];
  if (!platform.empty() && !platform.starts_with("xcb")) return std::nullopt;
  if (x11::display_opens()) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  return display && *display ? fmt::format("could not open the X display {}", display)
                             : std::string("no X display is set (DISPLAY is empty)");
}

#ifdef QUARLOX_TEST_BUILD
// Test builds take commands on the local socket. Every module that has some
// registers them here, and only here, before the first line is read.
void register_test_commands() {
  platform::register_test_commands();
  session::register_test_commands();
  desktop::register_test_commands();
  theme::register_test_commands();
  settings::register_test_commands();
  hotkey::register_test_commands();
  probe::register_test_commands();
  ocr::register_test_commands();
  history::register_upload_test_commands();
  capture::register_test_commands();
  output::register_test_commands();
  paste_queue::register_test_commands();
  annotate::register_test_commands();
  settings_page::register_test_commands();
  main_window::register_test_commands();
  update::register_test_commands();
  // Lets the tests see what the fatal-error log writes.
  instance::register_test_command("crash-signal", [](const std::string&) { raise(SIGSEGV); });
  instance::register_test_command("crash-throw", [](const std::string& what) { throw std::runtime_error(what); });
}
#endif

}  // namespace

void give_up(const std::string& reason) {
  paths::log(fmt::format("cannot start: {}", reason));
  platform::alert(fmt::format("Quarlox {} and has to close.", reason));
  tray::remove();
  exit_status = 1;  // a failed start is not a success
  QTimer::singleShot(0, qApp, [] { base::quit_app(1); });
}

namespace {

// Where this user's files are, for the install script's removal to tell:
// nothing is written, not even the log.
int print_folders() {
  const settings::Loaded loaded = settings::load_at(settings::settings_path());
  std::printf("data folder: %s\nscreenshots: %s\n", paths::data_dir().c_str(),
              loaded.settings.screenshots_folder().c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Pictures go back to the system when they are freed. By default glibc moves
// its mmap threshold up to the largest block freed so far (a 4K frame is
// 33 MB), and from then on every such block comes from a heap that keeps it
// once freed, one heap per worker thread that held one. A fixed threshold
// keeps big blocks mapped on their own, and fixes the trim threshold too.
void give_big_blocks_back() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }

}  // namespace

int run(int argc, char** argv) {
  give_big_blocks_back();
  // Before anything can start a program: the settings' alert comes early.
  platform::forgo_autolaunched_bus();
  // From here on a crash is written to the log with its backtrace.
  paths::install_panic_log();
  const Args args = parse_args(std::vector<std::string>(argv, argv + argc));
  if (args.folders) return print_folders();
  paths::carry_over(args.after_update);
  paths::log(start_line());
  // A copy started by an update waits for the old one to let go of the lock.
  const int attempts = args.after_update ? 75 : 1;
  bool locked = false;
  for (int i = 0; i < attempts && !locked; ++i) {
    locked = paths::claim_single_instance();
    if (!locked && i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!locked) {
    paths::log("another copy still holds the lock, so this one closed");
    // Opening the app again while it runs shows the running copy's main
    // window; a copy that does not answer at once is not waited for.
    // Never to a socket another user took the name with: it would learn of
    // this start, and could answer in the running copy's place.
    if (const instance::Sent sent = instance::send(REOPEN_MESSAGE); sent.kind == instance::Sent::Kind::OtherUser)
      platform::alert(fmt::format(
          "Quarlox is already running, but another user on this computer (user id {}) holds the name its copies "
          "reach each other by, so nothing was sent there and the running copy was not asked to show its window.",
          sent.holder));
    return 0;
  }
  StartOptions options;
  options.first_run = settings::is_first_run();
  Settings record = settings::load();
  if (args.hotkey) record.hotkey = *args.hotkey;
  options.show_settings = options.first_run || args.settings;
  options.show_history = args.history;
  options.after_update = args.after_update;
  // Under Wayland an X11 program hears no hotkey while a Wayland window has
  // the focus and shows no capture over it: say so rather than seem ready.
  if (auto wayland = session::wayland_session()) {
    paths::log(
        fmt::format("cannot start: this is a Wayland session ({}), and Quarlox needs an X11 session; choose "
                    "one at the login screen (\"GNOME on Xorg\", \"Plasma (X11)\" or an Xfce session)",
                    *wayland));
    std::fprintf(stderr, "quarlox: cannot start: this is a Wayland session (%s), and Quarlox needs an X11 session\n",
                 wayland->c_str());
    platform::alert(session::NEEDS_X11);
    return 1;
  }
  if (auto problem = display_problem(argc, argv)) {
    paths::log(fmt::format("cannot start: {}", *problem));
    std::fprintf(stderr, "quarlox: cannot start: %s\n", problem->c_str());
    return 1;
  }
  display_lost::watch();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quarlox"));
  QApplication::setQuitOnLastWindowClosed(false);
  kit::install_look();
  if (!instance::listen(&app, on_socket_line))
    if (const std::optional<uint32_t> holder = instance::held_by_other_user())
      platform::alert(fmt::format(
          "Another user on this computer (user id {}) holds the name Quarlox's copies reach each other by, so "
          "starting Quarlox again will not bring this copy's window up. Quarlox runs on; restarting it once that "
          "user's program has let the name go mends this.",
          *holder));
  watch_quit_signals();
  install_hooks();
#ifdef QUARLOX_TEST_BUILD
  register_test_commands();
#endif
  QTimer::singleShot(0, &app, [record = std::move(record), options]() mutable { start(std::move(record), options); });
  const int status = app.exec();
  // After every quit step (a delivery finishing may still copy its capture).
  clipboard_server::hand_over_at_quit();
  paths::log("closed");
  return status != 0 ? status : exit_status;
}

}  // namespace app_main
