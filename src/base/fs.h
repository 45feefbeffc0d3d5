// File helpers: whole-file reads, folder creation with a mode, atomic writes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file as bytes; the error keeps the system's error number.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `dir` and every missing parent with `mode` (before the umask).
Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes `bytes` to `tmp` (created with `mode`, truncated), syncs it and
// renames it over `path`. Contexts: "writing {what}", "replacing {what}".
Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                    std::string_view bytes, unsigned mode, std::string_view what);

// Writes all of `bytes` to an open descriptor.
Status write_all(int fd, std::string_view bytes);

// True when anything at all stands at `path` (lstat succeeds).
bool exists_entry(const std::filesystem::path& path);

}  // namespace base
