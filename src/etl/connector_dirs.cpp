#include "etl/connector_dirs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/log/logger.hpp"
#include "core/process/pipe.hpp"

namespace veltrane::etl {

namespace {

constexpr const char* kLogTarget = "veltrane::etl";

Result<std::filesystem::path> make_private_dir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error::io_errno(ec.value());
  std::string templ = (base / "veltrane-etl-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp makes the directory 0700.
  if (!::mkdtemp(buf.data())) return Error::io_last();
  return std::filesystem::path(buf.data());
}

}  // namespace

void remove_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::warn(kLogTarget, "Could not remove " + dir.string() + ": " + ec.message());
}

Result<ConnectorDirs> ConnectorDirs::create() {
  ConnectorDirs dirs;
  for (auto* dir : {&dirs.data_, &dirs.local_, &dirs.scratch_}) {
    auto made = make_private_dir();
    if (!made) return std::move(made).error();  // `dirs` removes what it made
    *dir = std::move(*made);
  }
  return dirs;
}

ConnectorDirs::ConnectorDirs(ConnectorDirs&& o) noexcept
    : data_(std::exchange(o.data_, {})), local_(std::exchange(o.local_, {})), scratch_(std::exchange(o.scratch_, {})) {}

ConnectorDirs& ConnectorDirs::operator=(ConnectorDirs&& o) noexcept {
  if (this != &o) {
    remove();
    data_ = std::exchange(o.data_, {});
    local_ = std::exchange(o.local_, {});
    scratch_ = std::exchange(o.scratch_, {});
  }
  return *this;
}

ConnectorDirs::~ConnectorDirs() { remove(); }

void ConnectorDirs::remove() {
  remove_dir(data_);
  remove_dir(local_);
  remove_dir(scratch_);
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
