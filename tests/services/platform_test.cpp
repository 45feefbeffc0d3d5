/*
 * Checks what the platform layer accepts before it hands a link or picture to the desktop, how it
 * detects a session bus, and how it turns a path into a file address. Tables pair each input with
 * its expected result. The refusal test passes bad input to the opening functions and reads the
 * outcome from the log in a temporary home. The bus test changes two environment variables of the
 * process and puts them back at its end.
 */
#include "services/platform.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace {

TEST(Platform, WebLinks) {
  // A link needs a lower-case https scheme, a host directly after the slashes, and no white space,
  // double quote, control character or broken UTF-8. An apostrophe is fine. The no-break space
  // literal is split before its b because a hex escape would swallow that letter as another digit.
  const std::pair<const char*, bool> cases[] = {
      {"https://a", true},
      {"https://example.com/path?q=1#x", true},
      {"https://example.com/it's", true},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"https://", false},
      {"https:///x", false},
      {"https://?q", false},
      {"https://#f", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/a\xC2\xA0"
       "b",
       false},  // no-break space
      {"https://example.com/\"x\"", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xC2\x85", false},  // C1 control
      {"https://example.com/\xff", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(platform::is_web_link(text), ok) << text;
}

TEST(Platform, LocalPictures) {
  testing_support::TempHome home;
  home.write("shot.PNG", "x");
  home.write("shot.jpeg", "x");
  home.write("shot.gif", "x");
  home.write("say \"cheese\".png", "x");
  home.write(".png", "x");
  std::filesystem::create_directory(home.path() / "folder.png");
  // The link is accepted below because its target is a regular file, while folder.png shows that a
  // matching name alone is not enough.
  std::filesystem::create_symlink(home.path() / "shot.PNG", home.path() / "link.png");
  const std::string dir = home.path().string();
  // A picture needs an absolute path, an existing file and a known ending in upper or lower case.
  // A double quote in the name, or a name that is nothing but the ending, is refused.
  const std::pair<std::string, bool> cases[] = {
      {dir + "/shot.PNG", true},    {dir + "/shot.jpeg", true},           {dir + "/link.png", true},
      {dir + "/shot.gif", false},   {dir + "/say \"cheese\".png", false}, {dir + "/.png", false},
      {dir + "/folder.png", false}, {dir + "/missing.png", false},        {"shot.PNG", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(platform::is_local_image(path), ok) << path;
}

TEST(Platform, RefusedInputIsLoggedAndNothingRuns) {
  testing_support::TempHome home;
  platform::open_capture("relative.png");
  platform::show_in_folder("/nowhere/x.png");
  platform::open_link("https://bad link/secret-token");
  const std::string log = home.read("quarlox.log");
  EXPECT_NE(log.find("did not open relative.png: not a local picture"), std::string::npos);
  EXPECT_NE(log.find("did not show /nowhere/x.png: not a local picture"), std::string::npos);
  EXPECT_NE(log.find("did not open a link that is not an https address"), std::string::npos);
  // Refused paths are named in the log, but the text of a refused link must stay out of it.
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

// Without a session bus none may be autolaunched: the address is set to one
// that connects to nothing, which still counts as no bus.
TEST(Platform, WithoutASessionBusNoneCanBeLaunched) {
  testing_support::TempHome home;
  // An optional keeps unset apart from empty, which are separate cases below. The copy also
  // survives later setenv calls, which may invalidate the pointer.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // Also used in the loop to set up each case, since an address there may be unset.
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  const auto old_address = saved("DBUS_SESSION_BUS_ADDRESS"), old_runtime = saved("XDG_RUNTIME_DIR");
  const auto with_socket = home.path() / "with-bus";
  std::filesystem::create_directories(with_socket);
  // The socket is bound but never listens. The case using it still expects a bus, so detection
  // must not depend on a connection.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bus = (with_socket / "bus").string();
  // Strictly less, so that a terminating zero remains after the path; it comes from the zeroed
  // addr, as memcpy copies none.
  ASSERT_LT(bus.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, bus.c_str(), bus.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::optional<std::string> address;
    std::filesystem::path runtime;
    bool bus_before;
    std::optional<std::string> address_after;
  };
  // An unset or empty address with no socket in the runtime folder becomes "disabled:". A given
  // address counts as a bus and stays as it is, even if nothing is at its path. An unset address
  // also stays unset when the runtime folder holds a bus socket.
  const Case cases[] = {
      {std::nullopt, home.path(), false, "disabled:"},
      {"", home.path(), false, "disabled:"},
      {"unix:path=/nonexistent/bus", home.path(), true, "unix:path=/nonexistent/bus"},
      {std::nullopt, with_socket, true, std::nullopt},
      {"disabled:", home.path(), false, "disabled:"},
  };
  for (const Case& c : cases) {
    restore("DBUS_SESSION_BUS_ADDRESS", c.address);
    setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    EXPECT_EQ(platform::has_session_bus(), c.bus_before) << c.address.value_or("(unset)");
    platform::forgo_autolaunched_bus();
    EXPECT_EQ(saved("DBUS_SESSION_BUS_ADDRESS"), c.address_after) << c.address.value_or("(unset)");
    // Giving up autolaunch must not change the answer: no bus stays no bus, and a usable one stays
    // usable.
    EXPECT_EQ(platform::has_session_bus(), c.bus_before) << c.address.value_or("(unset)");
  }
  close(fd);
  restore("DBUS_SESSION_BUS_ADDRESS", old_address);
  restore("XDG_RUNTIME_DIR", old_runtime);
}

}  // namespace

// Bytes are escaped one by one and slashes are kept. A space becomes %20, and # becomes %23 so
// that it cannot start a fragment. The two UTF-8 bytes of é give %C3%A9, and the Latin-1 bytes E9
// and FF, which are not valid UTF-8, still come through as %E9%FF.
TEST(Platform, FileAddressesKeepEveryByteOfThePath) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/me/shot.png", "file:///home/me/shot.png"},
      {"/home/me/a b#c?.png", "file:///home/me/a%20b%23c%3F.png"},
      {"/home/me/\xC3\xA9.png", "file:///home/me/%C3%A9.png"},
      {"/home/me/latin1 \xE9\xFF.png", "file:///home/me/latin1%20%E9%FF.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::file_uri(c.path), c.uri) << c.path;
}
