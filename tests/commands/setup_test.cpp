// The set-up step in a temporary home, run twice (first and second start),
// and with the vector extensions missing. The step runs in a child process:
// its failures end the process.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/process/child.hpp"
#include "etl/connector_dirs.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using veltrane::process::Command;
using veltrane::process::Output;

const char* const kNormalLines =
    "App starting...\n"
    "Created directories\n"
    "Connected to internal databases\n"
    "cli matches: Ok(Matches { subcommand: None, smoke_test: false })\n"
    "App startup ok\n"
    "probe: tokens 0\n"
    "probe: app_db answers\n"
    "probe: clients 1\n"
    "probe: clients after close 0\n";

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("veltrane-setup-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    // The probe runs from a folder of its own, with or without the extensions beside it.
    with_ext = root / "bin";
    without_ext = root / "bin-noext";
    for (const auto& d : {with_ext, without_ext}) {
      fs::create_directories(d);
      fs::copy_file(VELTRANE_SETUP_PROBE, d / "setup_probe");
    }
    for (const char* lib : {"vector0.so", "vss0.so"})
      fs::copy_file(fs::path(VELTRANE_BUNDLE_DIR) / lib, with_ext / lib);
    // The Python worker (for the embedded DuckDB connection) is found beside the executable.
    fs::create_directory_symlink(fs::path(VELTRANE_BUNDLE_DIR) / "resources", with_ext / "resources");
  }
  void TearDown() override { fs::remove_all(root); }

  // `as_other_user`: as root, the probe runs as nobody, everything under
  // `root` becomes nobody's but the folders `left_by_root` (as a run under
  // sudo leaves them).
  Output run(const fs::path& bin, std::vector<std::string> args = {}, bool as_other_user = false,
             const std::vector<fs::path>& left_by_root = {}) {
    Command cmd((bin / "setup_probe").string());
    if (as_other_user && ::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
      (void)::lchown(root.c_str(), kNobody, kNobody);
      for (const auto& dir : left_by_root) (void)::lchown(dir.c_str(), 0, 0);
      cmd = Command("setpriv");
      args.insert(args.begin(), {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                 "--clear-groups", (bin / "setup_probe").string()});
    }
    cmd.args(args)
        .env("HOME", (root / "home").string())
        .env("XDG_DATA_HOME", (root / "data").string())
        .env("XDG_CACHE_HOME", (root / "cache").string())
        .env("XDG_STATE_HOME", (root / "state").string())
        // The import folders' sweep looks here, never at the machine's own.
        .env("TMPDIR", (root / "tmp").string())
        // The vector extensions (OpenMP, BLAS) keep a few bytes to the end and are
        // unloaded before the leak check, so their stacks cannot be told apart from
        // ours; the probe's own leaks are covered by the in-process unit tests.
        .env("ASAN_OPTIONS", "detect_leaks=0");
    auto out = cmd.output();
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(*out) : Output{};
  }

  static constexpr uid_t kNobody = 65534;

  fs::path data() const { return root / "data" / "io.veltrane"; }
  fs::path cache() const { return root / "cache" / "io.veltrane"; }

  fs::path root, with_ext, without_ext;
};

TEST_F(SetupTest, FirstAndSecondStart) {
  const Output first = run(with_ext);
  EXPECT_EQ(first.stdout_data, kNormalLines) << first.stderr_data;
  EXPECT_EQ(first.status.code(), 0);
  for (const auto& d : {data(), data() / "results", data() / "data-previews", cache() / "results",
                        cache() / "data-previews"})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  // Result rows are their owner's only.
  for (const auto& d : {data() / "results", data() / "data-previews", cache() / "results", cache() / "data-previews"})
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
  EXPECT_TRUE(fs::is_regular_file(data() / "app.db"));
  EXPECT_FALSE(fs::exists(data() / "store.bin"));  // a missing store is an empty one

  // Persistent results survive the exit hook; cached ones are emptied.
  std::ofstream(data() / "results" / "kept.parquet") << "x";
  std::ofstream(cache() / "results" / "dropped.parquet") << "x";
  // A result file a killed process left half written, under its temporary name.
  std::ofstream(data() / "results" / ".op.Xy12Ab.part") << "half";
  std::ofstream(data() / "store.bin") << "{\"db_connections\": []}";
  const auto db_size = fs::file_size(data() / "app.db");

  const Output second = run(with_ext);
  EXPECT_EQ(second.stdout_data, kNormalLines) << second.stderr_data;
  EXPECT_EQ(second.status.code(), 0);
  EXPECT_TRUE(fs::exists(data() / "results" / "kept.parquet"));
  EXPECT_FALSE(fs::exists(data() / "results" / ".op.Xy12Ab.part"));
  EXPECT_TRUE(fs::is_directory(cache() / "results"));
  EXPECT_TRUE(fs::is_empty(cache() / "results"));
  EXPECT_EQ(fs::status(cache() / "results").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(data() / "app.db"), db_size);
}

TEST_F(SetupTest, UnknownOptionIsReportedAndStartsInNormalMode) {
  // Even beside "run --smoke-test": a command line that does not parse means normal mode.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"run", "--smoke-test", "--bogus"}}) {
    const Output out = run(with_ext, args);
    std::string expected = kNormalLines;
    const std::string ok_line = "cli matches: Ok(Matches { subcommand: None, smoke_test: false })";
    expected.replace(expected.find(ok_line), ok_line.size(),
                     "cli matches: Err(The following argument was not expected: --bogus)");
    EXPECT_EQ(out.stdout_data, expected) << out.stderr_data;
    EXPECT_EQ(out.status.code(), 0);
  }
}

TEST_F(SetupTest, MissingExtensionsAreFatal) {
  const Output out = run(without_ext);
  EXPECT_EQ(out.status.code(), 101);
  EXPECT_EQ(out.stdout_data, "App starting...\nCreated directories\n");
  EXPECT_EQ(out.stderr_data.rfind("App startup failed: Could not initialize SQLite extensions.: ", 0), 0u)
      << out.stderr_data;
}

TEST_F(SetupTest, SmokeTestModeOpensEmbeddedDuckdb) {
  // The embedded DuckDB connection is the second client until the window hook closes everything.
  const Output out = run(with_ext, {"run", "--smoke-test"});
  // The worker's start message carries an id of its own choosing.
  const std::string lines = std::regex_replace(out.stdout_data, std::regex("id: [0-9a-f-]{36}"), "id: <id>");
  EXPECT_EQ(lines,
            "App starting...\n"
            "Created directories\n"
            "Connected to internal databases\n"
            "cli matches: Ok(Matches { subcommand: Some(\"run\"), smoke_test: true })\n"
            "Running in smoke test mode...\n"
            "Test duckdb connection...\n"
            "Starting child process\n"
            "response_res: Ok(PythonWorkerResponse { id: <id>, data: Ok(WorkerStarted) })\n"
            "Test duckdb connection ok\n"
            "App startup ok\n"
            "probe: tokens 0\n"
            "probe: app_db answers\n"
            "probe: clients 2\n"
            "probe: clients after close 0\n")
      << out.stderr_data;
  EXPECT_EQ(out.status.code(), 0) << out.stderr_data;
}

TEST_F(SetupTest, ExistingResultFoldersAreKeptAsTheyAreAndOnlyAnUnusableOneIsRefused) {
  const bool root_user = ::geteuid() == 0;
  // The user's own folder opened to the group; one of another user's (root's,
  // when the probe runs as nobody) that everyone may write in.
  fs::create_directories(data() / "results");
  fs::permissions(data() / "results", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(cache() / "data-previews");
  fs::permissions(cache() / "data-previews", fs::perms::all);
  const Output kept = run(with_ext, {}, true, {cache() / "data-previews"});
  EXPECT_EQ(kept.stdout_data, kNormalLines) << kept.stderr_data;
  EXPECT_EQ(kept.status.code(), 0);
  EXPECT_EQ(fs::status(data() / "results").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(fs::status(cache() / "data-previews").permissions(), fs::perms::all);

  const struct {
    const char* name;
    fs::path dir;
    std::function<void(const fs::path&)> make;
    const char* failure;
    const char* why;
  } cases[] = {
      {"a folder this user cannot write in", cache() / "results",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         // Root's, left by a run under sudo; as another user, the user's own made read-only.
         fs::permissions(dir, root_user ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec
                                        : fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Could not create Cache directory!", " may not read, write and enter it"},
      {"a file where the folder goes", data() / "data-previews",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         std::ofstream(dir) << "x";
       },
       "Could not create Persistent directory!",
       " cannot be used: it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "data");
    fs::remove_all(root / "cache");
    c.make(c.dir);
    const Output out = run(with_ext, {}, true, {c.dir});
    EXPECT_EQ(out.status.code(), 101);
    EXPECT_EQ(out.stderr_data.rfind(std::string(c.failure) + ": ", 0), 0u) << out.stderr_data;
    EXPECT_NE(out.stderr_data.find(c.dir.string() + " cannot be used"), std::string::npos) << out.stderr_data;
    EXPECT_NE(out.stderr_data.find(c.why), std::string::npos) << out.stderr_data;
  }
}

// The folders named like a connector step's, under `tmp`.
std::set<fs::path> step_folders(const fs::path& tmp) {
  std::set<fs::path> found;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("veltrane-etl-", 0) == 0) found.insert(e.path());
  return found;
}

TEST_F(SetupTest, TheStartSweepsTheImportFoldersOfAKilledProcessOnly) {
  const fs::path tmp = root / "tmp";
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  // An app killed with SIGKILL during a step, its catalog written.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto dirs = veltrane::etl::ConnectorDirs::create();
    const char c = dirs && veltrane::etl::write_file(dirs->data() / "catalog.json", "{}") ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const auto left_behind = step_folders(tmp);
  ASSERT_EQ(left_behind.size(), 3u);

  // A running instance's step, folders of other names (some only starting
  // like a step's: a test's log folder, a user's notes), a user's folders
  // named just like a step's (one even holding a file of the marker's name),
  // and a link named like a step's folder that leads out of the temporary
  // directory.
  auto running = veltrane::etl::ConnectorDirs::create();
  ASSERT_TRUE(running);
  const fs::path others[] = {tmp / "someone-else",        tmp / "veltrane-etl-log-AbC123", tmp / "veltrane-etl-notes",
                             tmp / "veltrane-etl-abc12",  tmp / "veltrane-etl-backup",     tmp / "veltrane-etl-export",
                             tmp / "veltrane-etl-Zz9Zz9"};
  for (const auto& other : others) {
    fs::create_directory(other);
    std::ofstream(other / "kept.txt") << "the user's";
  }
  std::ofstream(tmp / "veltrane-etl-Zz9Zz9" / ".veltrane-import-step") << "mine";
  fs::create_directory(root / "outside");
  std::ofstream(root / "outside" / "keep") << "x";
  fs::create_directory_symlink(root / "outside", tmp / "veltrane-etl-LnK123");
  if (old_tmpdir) {
    ::setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  const Output out = run(with_ext);
  EXPECT_EQ(out.status.code(), 0) << out.stderr_data;
  for (const auto& dir : left_behind) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& dir : {running->data(), running->local(), running->scratch()}) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  for (const auto& other : others) EXPECT_TRUE(fs::exists(other / "kept.txt")) << other;
  EXPECT_TRUE(fs::is_symlink(tmp / "veltrane-etl-LnK123"));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

}  // namespace
