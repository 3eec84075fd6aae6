// A file written under a temporary name in its target's folder and renamed
// over the target once complete, so that a crash or kill -9 during the
// write leaves the earlier file or none, never a half-written one under the
// target's name. Temporary names are hidden (".<name>.<random>.part");
// `remove_staged_leftovers` clears those a killed process left behind.
// Without a commit the temporary file is removed when the object goes.
#pragma once

#include <filesystem>
#include <utility>

#include "core/process/pipe.hpp"
#include "core/result.hpp"

namespace veltrane {

class StagedFile {
 public:
  // Refuses a target that exists and is not a regular file (see
  // write_target.hpp), then creates an empty temporary file (mode 0600) beside
  // it. Failure: that refusal or the IoError of the creation.
  static Result<StagedFile> create(std::filesystem::path target);
  // The same, giving the created file's descriptor too (open for reading
  // and writing, closed on exec), for a writer that takes it as it is.
  static Result<std::pair<StagedFile, process::Fd>> create_open(std::filesystem::path target);
  // The same refusal, then a temporary name beside the target that nothing
  // has, picked at random and left uncreated, for a writer that must create
  // the file itself: DuckDB writes a file that exists through a temporary
  // file of its own ("tmp_" + its name), which a failed or cancelled COPY
  // leaves behind, and one it creates in place. Failure: that refusal or the
  // IoError of the look at the name.
  static Result<StagedFile> reserve(std::filesystem::path target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Where the contents are written until the commit.
  const std::filesystem::path& path() const { return temp_; }
  // The name the commit gives the file.
  const std::filesystem::path& target() const { return target_; }

  // Renames the written file over the target. Refused, and the temporary
  // file removed, when a node that is not a regular file took the target's
  // place meanwhile; otherwise the rename's IoError.
  Result<void> commit();
  // Removes the temporary file, if one is there (nothing else).
  void discard();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// Removes the temporary files of staged writes left in `dir` (regular files
// whose names start with "." and end with ".part"); errors are ignored.
void remove_staged_leftovers(const std::filesystem::path& dir);

}  // namespace veltrane
