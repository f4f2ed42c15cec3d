#pragma once
// Files. Everything the system writes is replaced whole: the text goes to a temporary file
// in the same folder, which is then renamed over the target, so a failed write leaves the
// previous file as it was.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::fs {

// Reads a whole file. A missing file is an error whose message is the system's text.
base::Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `contents` atomically (temporary file in the same folder, flushed, then
// renamed). Does not create the folder. On failure the error is the system's text and the
// temporary file is removed.
base::Status replace_file(const std::filesystem::path& path, std::string_view contents);

// Creates a folder and its missing parents; existing folders are fine.
base::Status create_dirs(const std::filesystem::path& path);

// The path as UTF-8 text, for messages.
std::string display(const std::filesystem::path& path);

}  // namespace morvane::fs
