#include "etl/connector_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/log/logger.hpp"
#include "core/process/pipe.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kLogTarget = "veltrane::etl";

constexpr std::string_view kDirPrefix = "veltrane-etl-";
constexpr size_t kDirSuffix = 6;  // mkdtemp's XXXXXX

// Written inside each folder as it is made, under its lock: a folder whose
// name merely looks like ours ("veltrane-etl-backup", a user's) has none,
// and the sweep leaves it alone.
constexpr const char* kMarkerName = ".veltrane-import-step";
constexpr std::string_view kMarkerText = "A folder of an import step of Veltrane, removed when the step ends.\n";

// A name mkdtemp gives our folders: the prefix and six letters or digits.
bool is_step_folder_name(std::string_view name) {
  if (name.size() != kDirPrefix.size() + kDirSuffix || !name.starts_with(kDirPrefix)) return false;
  return std::all_of(name.begin() + kDirPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The directory's descriptor, opened without following a symlink.
process::Fd open_dir(const std::filesystem::path& dir) {
  return process::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True when `fd` is still the directory named `dir` (a sweep may have taken
// the name between the mkdtemp and the lock).
bool still_named(const process::Fd& fd, const std::filesystem::path& dir) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd.get(), &by_fd) == 0 && ::lstat(dir.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
         by_fd.st_ino == by_name.st_ino;
}

bool write_marker(const process::Fd& dir) {
  process::Fd file(::openat(dir.get(), kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  process::PipeWriter writer(std::move(file));
  return static_cast<bool>(writer.write_all(kMarkerText));
}

// Whether the folder open as `dir` holds the marker: a regular file with
// exactly its text (nothing that only happens to bear its name).
bool has_marker(const process::Fd& dir) {
  process::Fd file(::openat(dir.get(), kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kMarkerText.size())) {
    return false;
  }
  std::string text(kMarkerText.size(), '\0');
  return ::read(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && text == kMarkerText;
}

// A new private directory, locked by the descriptor returned beside it.
Result<std::pair<std::filesystem::path, process::Fd>> make_private_dir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error::io_errno(ec.value());
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string templ = (base / (std::string(kDirPrefix) + std::string(kDirSuffix, 'X'))).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp makes the directory 0700.
    if (!::mkdtemp(buf.data())) return Error::io_last();
    std::filesystem::path dir(buf.data());
    process::Fd fd = open_dir(dir);
    if (!fd.valid()) {
      const int err = errno;
      remove_dir(dir);
      return Error::io_errno(err);
    }
    const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
      const int err = errno;
      remove_dir(dir);
      return Error::io_errno(err);
    }
    if (locked && still_named(fd, dir)) {
      if (write_marker(fd)) return std::make_pair(std::move(dir), std::move(fd));
      const int err = errno;
      remove_dir(dir);
      return Error::io_errno(err);
    }
    // A sweep took it while it was not locked yet, and removes it: take another.
  }
  return Error::io_errno(EAGAIN);
}

// Under its lock: a folder of ours (marked) that no running process holds.
bool remove_if_unheld(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  process::Fd fd = open_dir(dir);
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(fd, dir)) return false;
  if (!has_marker(fd)) return false;
  remove_dir(dir);
  return true;
}

}  // namespace

void remove_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::warn(kLogTarget, "Could not remove " + dir.string() + ": " + ec.message());
}

size_t sweep_stale_connector_dirs() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_step_folder_name(name) || !remove_if_unheld(entry.path())) continue;
    log::info(kLogTarget, "Removed the folder of an import step that did not end: " + entry.path().string());
    ++removed;
  }
  return removed;
}

Result<ConnectorDirs> ConnectorDirs::create() {
  ConnectorDirs dirs;
  for (auto* dir : {&dirs.data_, &dirs.local_, &dirs.scratch_}) {
    auto made = make_private_dir();
    if (!made) return std::move(made).error();  // `dirs` removes what it made
    *dir = std::move(made->first);
    dirs.locks_.push_back(std::move(made->second));
  }
  return dirs;
}

ConnectorDirs::ConnectorDirs(ConnectorDirs&& o) noexcept
    : data_(std::exchange(o.data_, {})),
      local_(std::exchange(o.local_, {})),
      scratch_(std::exchange(o.scratch_, {})),
      locks_(std::exchange(o.locks_, {})) {}

ConnectorDirs& ConnectorDirs::operator=(ConnectorDirs&& o) noexcept {
  if (this != &o) {
    remove();
    data_ = std::exchange(o.data_, {});
    local_ = std::exchange(o.local_, {});
    scratch_ = std::exchange(o.scratch_, {});
    locks_ = std::exchange(o.locks_, {});
  }
  return *this;
}

ConnectorDirs::~ConnectorDirs() { remove(); }

void ConnectorDirs::remove() {
  remove_dir(data_);
  remove_dir(local_);
  remove_dir(scratch_);
  locks_.clear();  // the folders went first: a sweep never meets them unlocked
  data_.clear();
  local_.clear();
  scratch_.clear();
}

std::string ConnectorDirs::data_mount() const { return data_.string() + ":/data"; }
std::string ConnectorDirs::local_mount() const { return local_.string() + ":/local"; }
std::string ConnectorDirs::scratch_mount() const { return scratch_.string() + ":/tmp"; }

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::generic("Unable to open file");
  process::PipeWriter file{process::Fd(fd)};
  if (!file.write_all(text)) return Error::generic("Error writing file");
  file.close();
  return ok();
}

}  // namespace veltrane::etl
