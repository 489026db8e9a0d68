// File helpers with the failure texts the commands answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

namespace fs = std::filesystem;

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Reads a whole file as bytes.
Result<std::string> read_file(const fs::path& path);
// Reads a whole file and checks that it is UTF-8.
Result<std::string> read_text_file(const fs::path& path);

// Creates a folder and every missing parent with mode 0777 less the umask.
Status create_dir_all(const fs::path& path);

// Whether the file's attributes can be read (stat succeeds).
bool path_exists(const fs::path& path);
// Kind tests that follow links; an error counts as "no".
bool is_dir_at(const fs::path& path);
bool is_file_at(const fs::path& path);

// Writes every byte to a descriptor, going on after short writes and signals.
Status write_all(int fd, std::string_view bytes);

// Replaces the file's content atomically: the bytes go to a temporary file in
// the same folder, which is then renamed over the target. A failure at any
// point leaves the old file whole and removes the temporary file.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// Copies a file's bytes and permission bits the same way: a reader of `to`
// sees the old file or the whole copy, never a part.
Status copy_file_atomic(const fs::path& from, const fs::path& to);

}  // namespace lumevra
