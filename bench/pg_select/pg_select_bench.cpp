// The headline figure: a kept-result select of N rows x 10 text columns of 32
// characters from the test PostgreSQL, from the call to the closed Parquet
// file, against `psql \copy (same query) to /dev/null` in the same run. Each
// run is a child process, so wall, CPU and peak memory are its own. Prints
// medians of the runs and the ratios ours / floor.
//
// Needs the test services' env (VELTRANE_TEST_PG_*). Usage: pg_select_bench [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/postgres_client.hpp"
#include "database/result_stream.hpp"
#include "database/result_paths.hpp"
#include "shell/app_handle.hpp"

using namespace veltrane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: start the test services and source their env file\n", name);
    std::exit(2);
  }
  return v;
}

std::string query_for(long rows) {
  std::string q = "select ";
  for (int c = 0; c < 10; ++c) {
    if (c) q += ", ";
    q += "md5((i + " + std::to_string(c) + ")::text) as c" + std::to_string(c);
  }
  return q + " from generate_series(1, " + std::to_string(rows) + ") as i";
}

class SilentBackend : public shell::AppBackend {
 public:
  void emit_to_page(const std::string&, nlohmann::json) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }
};

// Child: one select through the driver and the result delivery; writes the
// seconds from the last row's arrival to the answer on `report`.
[[noreturn]] void run_ours(const std::string& query, int report) {
  database::PostgresConnectDetails details;
  details.host = env("VELTRANE_TEST_PG_HOST");
  details.port = static_cast<uint16_t>(std::stoi(env("VELTRANE_TEST_PG_PORT")));
  details.user = env("VELTRANE_TEST_PG_USER");
  details.database = env("VELTRANE_TEST_PG_DB");
  auto client = database::PostgresClient::connect(details, std::nullopt, std::nullopt, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().display().c_str());
    _exit(1);
  }
  shell::AppHandle app{std::make_shared<SilentBackend>()};
  fs::create_directories(db::query_result_dir(app, db::QueryResultDir::Cache));
  database::ResultStream stream(app, true, "bench", db::QueryResultDir::Cache);
  auto selected = client->select_stream(query, {}, false, stream);
  const auto last_row = Clock::now();  // the last batch has arrived
  if (!selected) {
    std::fprintf(stderr, "select: %s\n", selected.error().display().c_str());
    _exit(1);
  }
  auto delivered = stream.finish();
  const double tail = std::chrono::duration<double>(Clock::now() - last_row).count();
  if (!delivered) {
    std::fprintf(stderr, "delivery: %s\n", delivered.error().display().c_str());
    _exit(1);
  }
  (void)!write(report, &tail, sizeof tail);
  _exit(0);
}

[[noreturn]] void run_floor(const std::string& query) {
  const std::string copy = "\\copy (" + query + ") to /dev/null";
  const std::string port = env("VELTRANE_TEST_PG_PORT");
  const std::string host = env("VELTRANE_TEST_PG_HOST");
  const std::string user = env("VELTRANE_TEST_PG_USER");
  const std::string db = env("VELTRANE_TEST_PG_DB");
  execlp("psql", "psql", "-X", "-q", "-h", host.c_str(), "-p", port.c_str(), "-U", user.c_str(), "-d", db.c_str(),
         "-c", copy.c_str(), static_cast<char*>(nullptr));
  std::perror("psql");
  _exit(1);
}

struct Sample {
  double wall = 0, cpu = 0, peak_mib = 0, tail = 0;
};

template <class Child>
Sample measure(Child child) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
  }
  close(fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  const auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  s.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  s.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  (void)!read(fds[0], &s.tail, sizeof s.tail);
  close(fds[0]);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("veltrane-pg-select-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  std::printf("%-9s %28s %28s %20s %9s\n", "rows", "ours wall/cpu/peak MiB", "floor wall/cpu/peak MiB",
              "ratio wall/cpu", "tail ms");
  for (long rows : {100'000L, 1'000'000L, 3'000'000L}) {
    const std::string query = query_for(rows);
    std::vector<double> ow, oc, om, ot, fw, fc, fm;
    for (int r = 0; r < runs; ++r) {
      const Sample ours = measure([&](int report) { run_ours(query, report); });
      const Sample floor = measure([&](int) { run_floor(query); });
      ow.push_back(ours.wall), oc.push_back(ours.cpu), om.push_back(ours.peak_mib), ot.push_back(ours.tail);
      fw.push_back(floor.wall), fc.push_back(floor.cpu), fm.push_back(floor.peak_mib);
    }
    std::printf("%-9ld %10.2f s %6.2f s %6.0f %10.2f s %6.2f s %6.0f %9.2f %9.2f %9.0f\n", rows, median(ow),
                median(oc), median(om), median(fw), median(fc), median(fm), median(ow) / median(fw),
                median(oc) / median(fc), median(ot) * 1000.0);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
