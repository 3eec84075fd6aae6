// The three directories a connector step mounts: data ("/data", its working
// directory, with the catalog and state files), local ("/local") and scratch
// ("/tmp"). Each is made fresh under the system's temporary directory,
// private to the user (0700), and removed with everything in it when the
// object goes, which is once the connector's process has been reaped.
// While the object lives, each directory is held under an exclusive flock:
// a process that was killed holds none, which is how the start-up sweep
// tells the folders it left behind from those of a running instance. Each
// holds a marker file, written under the lock as the folder is made, which
// tells the app's folders from others of a like name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/pipe.hpp"

#include "core/result.hpp"

namespace veltrane::etl {

class ConnectorDirs {
 public:
  // Data, local, scratch, in that order; IoError when one cannot be made
  // (those already made are removed again).
  static Result<ConnectorDirs> create();

  ConnectorDirs(ConnectorDirs&& o) noexcept;
  ConnectorDirs& operator=(ConnectorDirs&& o) noexcept;
  ~ConnectorDirs();

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& local() const { return local_; }
  const std::filesystem::path& scratch() const { return scratch_; }
  // "<dir>:/data", "<dir>:/local", "<dir>:/tmp": the words after "-v".
  std::string data_mount() const;
  std::string local_mount() const;
  std::string scratch_mount() const;

 private:
  ConnectorDirs() = default;
  void remove();
  std::filesystem::path data_;
  std::filesystem::path local_;
  std::filesystem::path scratch_;
  // One open descriptor per directory, holding its lock.
  std::vector<process::Fd> locks_;
};

// Removes the connector folders under the system's temporary directory that
// no running process holds: those of an app that was killed during a step.
// Only this user's directories of the folders' own name pattern (the
// prefix and mkdtemp's six characters) that hold the marker are touched; a
// symlink is never followed. Returns how many went.
size_t sweep_stale_connector_dirs();

// Removes `dir` with everything in it; a failure is logged, not returned
// (nothing is left to do about it). An empty path is nothing to remove.
void remove_dir(const std::filesystem::path& dir);

// Creates or truncates `path` (0666 less the umask) and writes all of
// `text`: GenericError "Unable to open file" or "Error writing file".
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace veltrane::etl
