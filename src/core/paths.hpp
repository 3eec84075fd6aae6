// Where things are: the application's data and cache directories (XDG
// locations named by the application identifier), programs shipped beside
// the executable, programs on PATH; plus two small shared helpers
// (json_value_to_string, OnceCell).
//
// The executable path is determined once, before main runs, from the
// kernel's report (/proc/self/exe, which holds no symbolic link); when it
// cannot be read, every relative_command_path call fails with that IoError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/once_cell.hpp"
#include "core/result.hpp"

namespace veltrane {

inline constexpr const char* kAppIdentifier = "io.veltrane";
inline constexpr const char* kProductName = "Veltrane";

// HOME when set and not empty, else the user database's home directory.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/io.veltrane (default ~/.local/share/io.veltrane). Stops the
// process with "No data dir found!: ..." when no home directory exists.
std::filesystem::path app_dir();
std::filesystem::path data_dir();  // the same directory as app_dir
// $XDG_CACHE_HOME/io.veltrane (default ~/.cache/io.veltrane); "No cache dir found!".
std::filesystem::path cache_dir();
// $XDG_STATE_HOME/io.veltrane (default ~/.local/state/io.veltrane), for the log file.
std::filesystem::path log_dir();

// Executable directory + "/" + name, nothing normalised or checked.
// Fails with the start-up IoError, or "Could not evaluate executable dir".
Result<std::string> relative_command_path(std::string name);

// A name with a '/' is a path (made absolute against the working
// directory); any other name is looked up on PATH, first match wins.
// "Could not find executable 'NAME': cannot find binary path" and
// "...: no path to search and provided name is not an absolute path".
Result<std::string> get_absolute_executable_path(const std::string& name);

// null: none; a string: itself; anything else: compact JSON with sorted keys.
std::optional<std::string> json_value_to_string(const nlohmann::json& value);

}  // namespace veltrane
