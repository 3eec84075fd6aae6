/*
 * Stages a file under a hidden temporary name beside its target and renames it into place on
 * commit. A StagedFile owns its temporary name: until commit succeeds, destroying it or assigning
 * over it removes that file. An empty temporary path marks an object that owns nothing, whether
 * committed, discarded or moved from.
 */
#include "core/files/staged_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/write_target.hpp"
#include "core/json/uuid.hpp"

namespace veltrane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".part";

bool is_leftover_name(const std::string& name) {
  return name.size() > 1 + std::char_traits<char>::length(kSuffix) && name.front() == '.' && name.ends_with(kSuffix);
}

fs::path temp_name(const fs::path& target, const std::string& tag) {
  // For /d/out.csv and tag XXXXXX this gives /d/.out.csv.XXXXXX.part. Staying in the target's
  // directory lets rename replace the target without crossing file systems.
  return target.parent_path() / ("." + target.filename().string() + "." + tag + kSuffix);
}

}  // namespace

Result<StagedFile> StagedFile::create(fs::path target) {
  VELTRANE_TRY(created, create_open(std::move(target)));
  return std::move(created.first);
}

Result<std::pair<StagedFile, process::Fd>> StagedFile::create_open(fs::path target) {
  VELTRANE_CHECK(refuse_non_regular_target(target));
  const std::string templ = temp_name(target, "XXXXXX").string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // Replaces the six X before the suffix in place, hence the writable, null-terminated buffer,
  // which afterwards holds the real name.
  const int fd = ::mkostemps(name.data(), static_cast<int>(std::char_traits<char>::length(kSuffix)), O_CLOEXEC);
  if (fd < 0) return Error::io_last();
  return std::make_pair(StagedFile(std::move(target), fs::path(name.data())), process::Fd(fd));
}

Result<StagedFile> StagedFile::reserve(fs::path target) {
  VELTRANE_CHECK(refuse_non_regular_target(target));
  for (;;) {
    // 48 random bits: the first twelve digits of a version-4 UUID.
    const std::string uuid = Uuid::new_v4().to_string();
    // Skips the hyphen at index 8: 3f2a9c1e-7b40-... gives 3f2a9c1e7b40.
    fs::path temp = temp_name(target, uuid.substr(0, 8) + uuid.substr(9, 4));
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Error::io_last();
    // Only the name is chosen; no file is created here.
    return StagedFile(std::move(target), std::move(temp));
  }
}

// The source's temporary path is emptied explicitly, since a moved-from path has no guaranteed
// value and its destructor could remove the file.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

Result<void> StagedFile::commit() {
  if (temp_.empty()) return Error::generic("The staged file " + target_.string() + " was already committed");
  // Checked again, as the target may have changed since staging began.
  if (auto refused = refuse_non_regular_target(target_); !refused) {
    discard();
    return refused;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Taken before discard, whose own system calls may overwrite errno.
    auto failed = Error::io_last();
    discard();
    return failed;
  }
  temp_.clear();
  return ok();
}

void StagedFile::discard() {
  if (temp_.empty()) return;
  (void)remove_regular_file(std::exchange(temp_, {}));
}

// Matches by name alone, so temporaries still in use would go too; call it before staging anything
// in the directory.
void remove_staged_leftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_leftover_name(it->path().filename().string())) continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) (void)remove_regular_file(it->path());
  }
}

}  // namespace veltrane
