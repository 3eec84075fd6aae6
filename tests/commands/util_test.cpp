// The utility commands' works: local files in a temp dir, the machine id
// from id files, the keyring texts over the in-memory store, picker answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "machine_uid.hpp"
#include "support/file_size_limit.hpp"
#include "util/file_picker.hpp"
#include "util/keyring.hpp"
#include "util/local_files.hpp"

namespace veltrane::util {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("veltrane-util-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
};

std::string error_text(const Result<void>& r) { return r ? "<ok>" : r.error().display(); }

TEST_F(TempDir, WriteLocalFile) {
  const auto f = path("a.txt");
  ASSERT_EQ(error_text(write_local_file(f, "one", true)), "<ok>");  // append creates
  ASSERT_EQ(error_text(write_local_file(f, "two", true)), "<ok>");
  EXPECT_EQ(read(f), "onetwo");
  ASSERT_EQ(error_text(write_local_file(f, "new", false)), "<ok>");
  EXPECT_EQ(read(f), "new");
  ASSERT_EQ(error_text(write_local_file(f, "", false)), "<ok>");
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(fs::file_size(f), 0u);

  EXPECT_EQ(error_text(write_local_file(path("missing/b.txt"), "x", false)),
            "Failed to open file: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(write_local_file(dir.string(), "x", true)), "Failed to open file: Is a directory (os error 21)");
  const std::string with_nul = path("c") + std::string("\0d", 2);
  EXPECT_EQ(error_text(write_local_file(with_nul, "x", false)),
            "Failed to open file: file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(path("c")));
}

TEST_F(TempDir, WriteFailureIsReported) {
  // A file size limit makes the second write of the loop fail (EFBIG).
  const auto written = [&] {
    testing::FileSizeLimit limit(1);
    EXPECT_TRUE(limit.ok());
    return write_local_file(path("big.txt"), "xy", false);
  }();
  EXPECT_EQ(error_text(written), "Failed to write to file: File too large (os error 27)");
}

// A target that is not a regular file is refused at once: a FIFO without a
// reader would hold the call for ever, a device would swallow the contents.
TEST_F(TempDir, WriteLocalFileRefusesNodesThatAreNotFiles) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("read-fifo").c_str(), 0600), 0);
  const int reader = ::open(path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  for (const std::string& target : {path("fifo"), path("read-fifo"), path("link-to-fifo"), std::string("/dev/null"),
                                   std::string("/dev/full")}) {
    for (const bool append : {false, true}) {
      EXPECT_EQ(error_text(write_local_file(target, "secret rows", append)),
                "Failed to open file: " + target + " is not a regular file")
          << target << " append " << append;
    }
  }
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing reached the reader
  ::close(reader);
  // A link to a regular file writes the file.
  ASSERT_TRUE(write_local_file(path("real.txt"), "a", false).ok());
  fs::create_symlink(dir / "real.txt", dir / "link-to-real");
  EXPECT_EQ(error_text(write_local_file(path("link-to-real"), "b", true)), "<ok>");
  EXPECT_EQ(read(path("real.txt")), "ab");
}

TEST_F(TempDir, RemoveFile) {
  const auto f = path("gone.txt");
  ASSERT_TRUE(write_local_file(f, "x", false).ok());
  EXPECT_EQ(error_text(remove_file(f)), "<ok>");
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(error_text(remove_file(f)), "No such file or directory (os error 2)");
  // An export clears its target first: a missing file is no fault to log.
  EXPECT_TRUE(remove_file(f).error().is_expected());

  fs::create_directories(dir / "folder");
  const auto r = remove_file(path("folder"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::IoError);
  EXPECT_FALSE(r.error().is_expected());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));

  EXPECT_EQ(error_text(remove_file(path("x") + std::string("\0y", 2))), "file name contained an unexpected NUL byte");

  // A FIFO and a socket stand for every node that is not a file (devices too).
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  for (const auto& name : {"fifo", "sock"}) {
    EXPECT_EQ(error_text(remove_file(path(name))), path(name) + " is not a regular file; it is not removed");
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  // A link is removed, never what it points to.
  fs::create_symlink(dir / "fifo", dir / "link");
  EXPECT_EQ(error_text(remove_file(path("link"))), "<ok>");
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "fifo")));
}

TEST_F(TempDir, MachineIdFromFiles) {
  struct Case {
    std::string contents;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"0123abcd\n", "0123abcd"},
      {"  \"0123abcd\"   \r\n", "0123abcd"},
      {"\xc2\xa0id\xe3\x80\x80\n", "id"},  // Unicode white space trimmed too
      {"first\nsecond\n", "first"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(path("machine-id"), std::ios::binary) << c.contents;
    auto id = get_machine_id_from({path("absent"), path("machine-id")});
    ASSERT_TRUE(id.ok()) << c.contents;
    EXPECT_EQ(*id, c.id) << c.contents;
  }
  EXPECT_FALSE(get_machine_id_from({path("absent")}).ok());
}

TEST(Keyring, FixedTextsOverTheStore) {
  secrets::MemorySecretsStore store;
  ASSERT_TRUE(set_keyring_password(store, "k", "first").ok());
  ASSERT_TRUE(set_keyring_password(store, "k", "second").ok());
  EXPECT_EQ(*load_keyring_password(store, "k"), "second");
  ASSERT_TRUE(delete_keyring_password(store, "k").ok());
  EXPECT_EQ(load_keyring_password(store, "k").error().display(), "Could not load password");
  EXPECT_TRUE(load_keyring_password(store, "k").error().is_expected());  // never saved: no fault
  EXPECT_EQ(delete_keyring_password(store, "k").error().display(), "Could not delete password");

  EXPECT_EQ(set_keyring_password(store, "", "x").error().display(), "Could not set password");
  EXPECT_EQ(load_keyring_password(store, "").error().display(), "Could not load password");
  EXPECT_FALSE(load_keyring_password(store, "").error().is_expected());
  EXPECT_EQ(delete_keyring_password(store, "").error().display(), "Could not delete password");

  // Any account is addressed, connection secrets included.
  ASSERT_TRUE(store.set(*secrets::SecretEntry::make("veltrane", "db:pg1"), "{\"password\":\"p\"}").ok());
  EXPECT_EQ(*load_keyring_password(store, "db:pg1"), "{\"password\":\"p\"}");
}

TEST(FilePicker, ChooserOutcomes) {
  EXPECT_EQ(*chosen_path_result(nullptr), std::nullopt);
  EXPECT_EQ(*chosen_path_result("/tmp/ü.csv"), std::optional<std::string>("/tmp/ü.csv"));
  EXPECT_EQ(chosen_path_result("/tmp/\xff.csv").error().display(), "Failed to convert path to string");
}

}  // namespace
}  // namespace veltrane::util
