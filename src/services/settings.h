// The settings record, its file, the one way to change it, and the sign-in
// helpers for the custom upload host's header.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/global.h"
#include "base/time.h"

namespace settings {

enum class Glass : uint8_t { Subtle = 0, Strong = 1, Off = 2 };
enum class HostKind : uint8_t { Imgur = 0, Catbox = 1, Custom = 2 };

const char* glass_key(Glass g);    // "subtle", "strong", "off"
const char* glass_debug(Glass g);  // "Subtle", "Strong", "Off"
const char* host_key(HostKind h);  // "imgur", "catbox", "custom"

struct Settings {
  std::string hotkey = "ctrl+alt+KeyW";
  std::string save_folder;
  bool monthly_folders = true;
  std::string file_name = "{date}_{time}_{window}";
  HostKind host = HostKind::Imgur;
  std::string imgur_client_id;
  std::string catbox_userhash;
  std::string custom_url;
  std::string custom_field = "file";
  std::string custom_header;
  std::string custom_link_path;
  // Kept for the stored format: X11 has no elevated mode, so nothing reads it.
  bool unused_elevated = false;
  std::string theme = "voruzu";
  bool animations = true;
  Glass glass = Glass::Off;
  bool read_text = true;

  bool operator==(const Settings&) const = default;

  // The folder the captures go into: the chosen one, else the default.
  std::filesystem::path screenshots_folder() const;
  // The folder for a capture taken at local time `time` (not created here).
  std::filesystem::path folder_for(const base::LocalTime& time) const;
};

enum class SignIn : uint8_t { None = 0, Bearer = 1, Other = 2 };

struct SignInReading {
  SignIn choice = SignIn::None;
  std::string name;
  std::string value;
  bool operator==(const SignInReading&) const = default;
};

inline std::atomic<bool> SAVING_ALLOWED{true};

// The most characters a text setting is given from the Settings page: a
// file-name template, a folder, a host's id, address, field name or link
// path, and a header's name take TEXT_LIMIT; a header's value (a token)
// takes TOKEN_LIMIT. Together they stay far below what the settings file may
// hold, even with every character written as a six-byte escape.
inline constexpr size_t TEXT_LIMIT = 4096;
inline constexpr size_t TOKEN_LIMIT = 8192;

std::filesystem::path settings_path();
bool is_first_run();
Settings load();
base::Status save(const Settings& s);

// The exact text of the settings file for a record.
std::string serialise(const Settings& s);
// That text, or an error when it is more than load would read back.
base::Result<std::string> file_text(const Settings& s);
// The record in a settings file's text, repaired; an error when it does not parse.
base::Result<Settings> parse(std::string_view text);

struct Rejected {
  Settings settings;
  std::string message;
  bool saving_allowed = false;
};
Rejected rejected(const std::filesystem::path& path);

// What reading the settings file at `path` came to: the record, the message
// for the user (if any) and whether the file may be written in this run. Moves
// an unreadable file aside; touches no global state, logs and shows nothing.
struct Loaded {
  Settings settings;
  std::optional<std::string> message;
  bool saving_allowed = true;
};
Loaded load_at(const std::filesystem::path& path);

// The one way to change the settings global: apply, save, log a failure. The
// change stays in the global when the save fails, except for a record too
// large for the file: that change is refused whole, so the file, the global
// and later changes stay as they were.
base::Status update(const std::function<void(Settings&)>& change);

std::optional<std::string> strip_word(std::string_view text);
std::string clean_token(std::string_view text, SignIn choice);
std::pair<std::string, std::string> split_header(std::string_view header);
SignInReading read_sign_in(std::string_view header);
std::string token_preview(std::string_view token);
std::string sign_in_header(SignIn choice, std::string_view name, std::string_view value);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("settings-theme").
void register_test_commands();
#endif

base::Global<Settings>& global();

}  // namespace settings
