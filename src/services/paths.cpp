/*
 * Works out folders from the environment first and falls back step by step: account database,
 * user-dirs.dirs, then fixed names under the home folder. The optional results are empty when no
 * home can be found, while data_dir and screenshots_dir turn that into a relative path. Nothing is
 * created here. The data folder found without an override is the one result kept between calls;
 * the rest is worked out anew.
 */
#include "services/paths.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"

namespace paths {

namespace {

// Worker threads log while the process exits, after main has returned: the
// folder's path is made once and never destroyed.
std::once_flag home_once;
const path* home_value = nullptr;

// Without a configuration folder the data folder becomes the working directory.
path compute_home() {
  auto support = support_dir();
  if (!support) return ".";
  return home_between(*support / "Quarlox", *support / "Feldrix");
}

}  // namespace

std::optional<path> home_dir() {
  // An empty HOME counts as unset. The entry getpwuid returns lies in storage that later calls may
  // overwrite, so its folder is copied into a path at once.
  if (const char* h = std::getenv("HOME"); h && *h) return path(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return path(pw->pw_dir);
  return std::nullopt;
}

std::optional<path> support_dir() {
  // A relative value is passed over as if the variable were unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return path(x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<path> pictures_dir() {
  auto home = home_dir();
  if (const char* x = std::getenv("XDG_PICTURES_DIR"); x && *x && x[0] == '/') return path(x);
  if (auto support = support_dir()) {
    // user-dirs.dirs lines look like: XDG_PICTURES_DIR="$HOME/Pictures"
    if (auto text = base::read_regular(*support / "user-dirs.dirs", base::SETTINGS_FILE_LIMIT)) {
      size_t pos = 0;
      while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string_view line = base::trim(std::string_view(*text).substr(pos, end - pos));
        // On a last line without a newline this lands one past the size, which ends the loop.
        pos = end + 1;
        constexpr std::string_view key = "XDG_PICTURES_DIR=";
        if (!line.starts_with(key)) continue;
        std::string_view v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string value(v);
        if (value.starts_with("$HOME")) {
          if (!home) break;
          // Five characters are "$HOME": with home /home/u, "$HOME/Pictures" becomes
          // /home/u/Pictures.
          value = home->string() + value.substr(5);
        }
        if (!value.empty() && value[0] == '/') return path(value);
      }
    }
  }
  if (home) return *home / "Pictures";
  return std::nullopt;
}

path home_between(const path& first, const path& second) {
  if (!base::exists_entry(first) && base::exists_entry(second)) return second;
  return first;
}

path data_dir() {
  if (const char* q = std::getenv("QUARLOX_HOME")) return path(q);
  // The choice between the two folders is fixed by the first call that gets here; creating or
  // removing either later changes nothing until a restart.
  std::call_once(home_once, [] { home_value = new path(compute_home()); });
  return *home_value;
}

path screenshots_dir() {
  if (const char* q = std::getenv("QUARLOX_HOME")) return path(q) / "Screenshots";
  if (auto pics = pictures_dir()) return home_between(*pics / "Quarlox", *pics / "Feldrix");
  return "Screenshots";
}

}  // namespace paths
