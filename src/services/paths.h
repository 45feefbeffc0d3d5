// Where the program keeps its files: the data folder, the screenshots
// folder and the desktop's folders they are found from. The log is in
// services/log.h, the single-instance lock in services/instance_lock.h, the
// move of the earlier product's folder in services/carry_over.h.
#pragma once
#include <filesystem>
#include <optional>

namespace paths {

using std::filesystem::path;

// The data folder: QUARLOX_HOME when set (read afresh every time), else HOME.
path data_dir();
// `first`, unless nothing stands at `first` and something stands at `second`.
path home_between(const path& first, const path& second);
// The default screenshots folder (not created here).
path screenshots_dir();

// The platform's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<path> support_dir();
// The user's Pictures folder (XDG_PICTURES_DIR from user-dirs.dirs, else ~/Pictures).
std::optional<path> pictures_dir();
std::optional<path> home_dir();

}  // namespace paths
