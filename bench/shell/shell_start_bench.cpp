// Start-up as a user sees it: from exec to the intro screen's pixels on the
// X display, cold and warm, of the app and of the floor (a bare GTK +
// WebKitGTK window loading a static page of the intro screen's content).
//
// The screen is read from the X server itself (MIT-SHM), every few
// milliseconds, and compared with the program's own settled first screen,
// taken from a calibration run that waits for the program's "page loaded"
// line and the intro screen's colours, and then until nothing changes for
// two and a half seconds: the start counts as done at the first frame that matches it
// (but for 1 % of the pixels it draws beyond its background: a caret, not a
// spinner on an empty page). At that moment the CPU time and the
// proportional memory (PSS) of every process of ours are read: every
// process below this one, which is made their subreaper so that none
// escapes the count by leaving its parent.
//
// Cold: a fresh profile (home, cache, data and config folders) and, since
// dropping the kernel's caches needs a privilege a container lacks, every
// file the program's processes had mapped in its calibration run (its
// executable, the libraries, the web process, ICU data, fonts) is evicted
// from the page cache before the run; pages that other running processes
// map stay, and the share evicted is printed. Warm: the profile of the
// program's previous warm run, its files cached.
//
// Each round runs the app cold, the floor cold, the app warm and the floor
// warm; each ratio is the median of the rounds' own ratios.
//
// usage: shell_start_bench [runs] [app] [floor] [floor page]   (needs DISPLAY;
// runs: else VELTRANE_BENCH_RUNS, else 7)
// With VELTRANE_BENCH_SCREENS set to a folder, each side's reference screen
// is written there as a PPM picture, to see what the runs waited for.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figure.hpp"
#include "process_usage.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The root window's pixels, read through shared memory.
class RootPixels {
 public:
  RootPixels() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) fail("cannot open the X display");
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    if (!XShmQueryExtension(display_)) fail("the X server has no MIT-SHM");
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, width_, height_);
    if (!image_ || image_->bits_per_pixel != 32) fail("the X screen is not of 32-bit pixels");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) fail("shmget failed");
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (!XShmAttach(display_, &shm_)) fail("XShmAttach failed");
    XSync(display_, False);
    // Gone once both sides have detached, whatever happens to this process.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~RootPixels() {
    XShmDetach(display_, &shm_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  // The screen now, one 0xRRGGBB value a pixel.
  std::vector<uint32_t> grab() {
    std::vector<uint32_t> out(static_cast<size_t>(width_) * height_);
    grab_into(out);
    return out;
  }
  void grab_into(std::vector<uint32_t>& out) {
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes)) fail("XShmGetImage failed");
    for (int y = 0; y < height_; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(image_->data + static_cast<size_t>(y) * image_->bytes_per_line);
      std::transform(row, row + width_, out.begin() + static_cast<ptrdiff_t>(y) * width_,
                     [](uint32_t p) { return p & 0xffffffu; });
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "shell_start_bench: %s\n", why);
    std::exit(1);
  }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int width_ = 0, height_ = 0;
};

// What a settled first screen looks like, and where it is.
struct Reference {
  std::vector<uint32_t> pixels;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the area that differs from the screen before the start
  size_t allowed = 0;                  // pixels of that area that may still differ
  std::set<std::string> files;         // what the program's processes mapped
};

// Whether two pixels differ by more than a rendering's rounding: runs of the
// same page can colour an edge a little differently.
bool unlike(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > 40 || d < -40) return true;
  }
  return false;
}

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width, int x0, int y0, int x1,
                 int y1) {
  size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    const size_t row = static_cast<size_t>(y) * width;
    for (int x = x0; x < x1; ++x) n += a[row + x] != b[row + x] && unlike(a[row + x], b[row + x]);
  }
  return n;
}

// A run's own folders: the profile the program sees.
struct Profile {
  fs::path home;
  explicit Profile(const std::string& name) {
    std::string tmpl = (fs::temp_directory_path() / ("shell-bench-" + name + "-XXXXXX")).string();
    home = ::mkdtemp(tmpl.data());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
};

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// The files mapped by every process below this one.
std::set<std::string> mapped_files() {
  std::set<std::string> files;
  for (pid_t pid : veltrane::bench::descendants(::getpid())) {
    std::istringstream maps(veltrane::bench::proc_file(pid, "maps"));
    for (std::string line; std::getline(maps, line);) {
      const auto slash = line.find('/');
      if (slash == std::string::npos || line.find(" (deleted)") != std::string::npos) continue;
      const std::string path = line.substr(slash);
      if (path.rfind("/dev/", 0) == 0 || path.rfind("/memfd:", 0) == 0) continue;
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) files.insert(path);
    }
  }
  return files;
}

// Drops `files` from the page cache; returns the share of their pages that
// is gone (pages mapped by other processes stay).
double evict(const std::set<std::string>& files) {
  const long page = sysconf(_SC_PAGESIZE);
  size_t total = 0, resident = 0;
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      const size_t size = static_cast<size_t>(st.st_size);
      if (void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
        std::vector<unsigned char> in((size + page - 1) / page);
        if (mincore(map, size, in.data()) == 0) {
          total += in.size();
          for (unsigned char c : in) resident += c & 1;
        }
        munmap(map, size);
      }
    }
    ::close(fd);
  }
  return total ? 1.0 - static_cast<double>(resident) / static_cast<double>(total) : 0;
}

// Ends every process below this one and reaps them.
void end_all() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto left = veltrane::bench::descendants(::getpid());
    for (pid_t p : left) ::kill(p, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (left.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A program's standard output, read without waiting.
class Output {
 public:
  Output() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) RootPixels::fail("pipe failed");
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Output() {
    close_write_end();
    ::close(fds_[0]);
  }
  int write_end() const { return fds_[1]; }
  void close_write_end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Whether it has printed `text` so far.
  bool has(const char* text) {
    char buf[512];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) printed_.append(buf, static_cast<size_t>(n));
    return printed_.find(text) != std::string::npos;
  }

 private:
  int fds_[2];
  std::string printed_;
};

pid_t launch(const Program& program, const Profile& profile, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (auto [k, v] : {std::pair{"HOME", ""}, {"XDG_RUNTIME_DIR", "/run"}, {"XDG_DATA_HOME", "/data"},
                        {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}, {"XDG_CONFIG_HOME", "/config"}})
      ::setenv(k, (profile.home.string() + v).c_str(), 1);
    // The app's page-loaded line on standard output (the floor prints it anyway).
    ::setenv("VELTRANE_REPORT_PAGE_LOAD", "1", 1);
    std::vector<char*> args;
    for (const auto& a : program.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Whether `pid`, a child, has ended (it is reaped).
bool ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Waits until the screen is back to `before` where the reference drew.
void await_cleared(RootPixels& screen, const std::vector<uint32_t>& before, const Reference& ref) {
  std::vector<uint32_t> now(before.size());
  const auto start = Clock::now();
  while (seconds_since(start) < 5) {
    screen.grab_into(now);
    if (differing(now, before, screen.width(), ref.x0, ref.y0, ref.x1, ref.y1) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether `now` shows the intro screen: its accent colour fills the product
// icon and the "Add workspace" button, some 6,000 pixels; an empty window,
// its frame or a spinner have next to none of it. (Under load a window can
// stand empty for seconds after its page has loaded.)
bool shows_intro(const std::vector<uint32_t>& now) {
  constexpr uint32_t kAccent = 0x2563eb;
  return std::count(now.begin(), now.end(), kAccent) >= 3000;
}

// Runs `program` until its page has loaded and then its screen has settled:
// nothing changed for two and a half seconds. The settled screen is the
// reference of the timed runs.
Reference calibrate(RootPixels& screen, const Program& program, const Profile& profile,
                    const std::vector<uint32_t>& before) {
  Output out;
  const pid_t pid = launch(program, profile, out.write_end());
  out.close_write_end();
  std::vector<uint32_t> last = before, now(before.size());
  const auto start = Clock::now();
  auto changed = start;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool loaded = out.has("page loaded");
    screen.grab_into(now);
    if (now != last || !loaded || !shows_intro(now)) {
      last = now;
      changed = Clock::now();
    } else if (seconds_since(changed) >= 2.5) {
      break;
    }
    if (seconds_since(start) > 90) RootPixels::fail(("the screen of " + program.name + " did not settle").c_str());
    if (ended(pid)) RootPixels::fail((program.name + " ended before its screen settled").c_str());
  }
  Reference ref;
  ref.files = mapped_files();
  for (const auto& a : program.argv) ref.files.insert(a);
  end_all();
  ref.pixels = last;
  const int w = screen.width();
  ref.x0 = w, ref.y0 = screen.height();
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < w; ++x)
      if (last[static_cast<size_t>(y) * w + x] != before[static_cast<size_t>(y) * w + x]) {
        ref.x0 = std::min(ref.x0, x), ref.y0 = std::min(ref.y0, y);
        ref.x1 = std::max(ref.x1, x + 1), ref.y1 = std::max(ref.y1, y + 1);
      }
  // What the screen shows beyond its background: a first screen with only
  // its background drawn (or a spinner) is far from it; a caret is not.
  std::map<uint32_t, size_t> colours;
  size_t area = 0;
  for (int y = ref.y0; y < ref.y1; ++y)
    for (int x = ref.x0; x < ref.x1; ++x, ++area) ++colours[last[static_cast<size_t>(y) * w + x]];
  size_t background = 0;
  for (const auto& [c, n] : colours) background = std::max(background, n);
  ref.allowed = std::max<size_t>(40, (area - background) / 100);
  await_cleared(screen, before, ref);
  return ref;
}

// The reference's area as a binary PPM picture.
void write_picture(const Reference& ref, int width, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << (ref.x1 - ref.x0) << " " << (ref.y1 - ref.y0) << "\n255\n";
  for (int y = ref.y0; y < ref.y1; ++y)
    for (int x = ref.x0; x < ref.x1; ++x) {
      const uint32_t p = ref.pixels[static_cast<size_t>(y) * width + x];
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(rgb, 3);
    }
}

struct Sample {
  double seconds = -1;       // exec to the reference's pixels on the screen
  double page_loaded = -1;   // exec to the app's page-loaded line, when it prints one
  double cpu = 0;            // every process of ours, at that moment
  double pss_mib = 0;
  int processes = 0;
};

double pss_mib(pid_t pid) {
  std::istringstream in(veltrane::bench::proc_file(pid, "smaps_rollup"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
  return veltrane::bench::process_usage(pid).rss_mib;
}

Sample timed_run(RootPixels& screen, const Program& program, const Profile& profile, const Reference& ref,
                 const std::vector<uint32_t>& before) {
  Output out;
  Sample s;
  const auto start = Clock::now();
  const pid_t pid = launch(program, profile, out.write_end());
  out.close_write_end();
  std::vector<uint32_t> now(ref.pixels.size());
  while (seconds_since(start) < 60) {
    if (s.page_loaded < 0 && out.has("page loaded")) s.page_loaded = seconds_since(start);
    screen.grab_into(now);
    if (differing(now, ref.pixels, screen.width(), ref.x0, ref.y0, ref.x1, ref.y1) <= ref.allowed) {
      s.seconds = seconds_since(start);
      break;
    }
    if (ended(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (pid_t pid : veltrane::bench::descendants(::getpid())) {
    s.cpu += veltrane::bench::process_usage(pid).cpu;
    s.pss_mib += pss_mib(pid);
    ++s.processes;
  }
  end_all();
  if (s.seconds < 0) {
    const size_t off = differing(now, ref.pixels, screen.width(), ref.x0, ref.y0, ref.x1, ref.y1);
    if (const char* screens = std::getenv("VELTRANE_BENCH_SCREENS")) {
      Reference last = ref;
      last.pixels = now;
      write_picture(last, screen.width(), fs::path(screens) / "never-matched.ppm");
    }
    RootPixels::fail(("the first screen of " + program.name + " never appeared: the last screen differs in " +
                      std::to_string(off) + " pixels, " + std::to_string(ref.allowed) + " allowed")
                         .c_str());
  }
  await_cleared(screen, before, ref);
  return s;
}

struct Side {
  Program program;
  bool cold;
  Reference ref;
  std::optional<Profile> warm_profile;
  std::vector<Sample> samples;
  std::vector<double> evicted;
};

std::vector<double> field(const std::vector<Sample>& samples, double Sample::*f) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.*f);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "DISPLAY is not set\n");
    return 1;
  }
  const int runs = bench_runs(argc, argv, 7);
  const Program app{"the app", {argc > 2 ? argv[2] : VELTRANE_BENCH_APP}};
  const Program floor{"the floor",
                      {argc > 3 ? argv[3] : VELTRANE_BENCH_FLOOR, argc > 4 ? argv[4] : VELTRANE_BENCH_FLOOR_PAGE}};
  // Processes that leave their parent stay below this one, counted and ended.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  RootPixels screen;
  const std::vector<uint32_t> before = screen.grab();

  std::vector<Side> sides{{app, true, {}, {}, {}, {}},
                          {floor, true, {}, {}, {}, {}},
                          {app, false, {}, {}, {}, {}},
                          {floor, false, {}, {}, {}, {}}};
  // A cold side's calibration run starts on a fresh profile; a warm side's
  // makes the profile its timed runs reuse, and warms the page cache.
  for (auto& side : sides) {
    if (side.cold) {
      Profile p(side.program.name == app.name ? "app" : "floor");
      side.ref = calibrate(screen, side.program, p, before);
      fs::remove_all(p.home);
    } else {
      side.warm_profile.emplace(side.program.name == app.name ? "app-warm" : "floor-warm");
      side.ref = calibrate(screen, side.program, *side.warm_profile, before);
    }
  }
  if (const char* screens = std::getenv("VELTRANE_BENCH_SCREENS")) {
    fs::create_directories(screens);
    for (const auto& side : sides) {
      write_picture(side.ref, screen.width(),
                    fs::path(screens) / ((side.program.name == app.name ? "app-" : "floor-") +
                                         std::string(side.cold ? "cold" : "warm") + ".ppm"));
    }
  }
  for (int r = 0; r < runs; ++r) {
    for (auto& side : sides) {
      if (side.cold) {
        Profile p(side.program.name == app.name ? "app" : "floor");
        side.evicted.push_back(evict(side.ref.files));
        side.samples.push_back(timed_run(screen, side.program, p, side.ref, before));
        fs::remove_all(p.home);
      } else {
        side.samples.push_back(timed_run(screen, side.program, *side.warm_profile, side.ref, before));
      }
    }
  }
  for (auto& side : sides) {
    if (side.warm_profile) fs::remove_all(side.warm_profile->home);
  }

  std::printf("%-10s %-6s %12s %16s %10s %10s %6s %s\n", "program", "start", "drawn (s)", "page loaded (s)", "CPU (s)",
              "PSS (MiB)", "procs", "the cold runs' mapped files evicted");
  for (const auto& side : sides) {
    const double loaded = median(field(side.samples, &Sample::page_loaded));
    std::printf("%-10s %-6s %12.3f %16s %10.3f %10.1f %6d %s\n", side.program.name == app.name ? "app" : "floor",
                side.cold ? "cold" : "warm", median(field(side.samples, &Sample::seconds)),
                loaded < 0 ? "after it" : std::to_string(loaded).substr(0, 5).c_str(),
                median(field(side.samples, &Sample::cpu)), median(field(side.samples, &Sample::pss_mib)),
                side.samples.back().processes,
                side.cold ? (std::to_string(static_cast<int>(median(side.evicted) * 100)) + "% of their pages").c_str()
                          : "");
  }
  for (size_t i = 0; i < sides.size(); i += 2) {
    const Side& ours = sides[i];
    const Side& base = sides[i + 1];
    const std::string start = ours.cold ? "Cold start" : "Warm start";
    const std::string against = " (floor: a bare GTK + WebKitGTK window loading a static page of the same content)";
    const auto ow = field(ours.samples, &Sample::seconds), fw = field(base.samples, &Sample::seconds);
    print_figure(start + ": exec to the intro screen drawn" + against, median(ow), median(fw), "s",
                 paired_ratios(ow, fw), "<= 1.3");
    const auto oc = field(ours.samples, &Sample::cpu), fc = field(base.samples, &Sample::cpu);
    print_figure(start + ": CPU of every process of ours until then" + against, median(oc), median(fc), "s",
                 paired_ratios(oc, fc));
    const auto om = field(ours.samples, &Sample::pss_mib), fm = field(base.samples, &Sample::pss_mib);
    print_figure(start + ": memory (PSS) of every process of ours then" + against, median(om), median(fm), "MiB",
                 paired_ratios(om, fm));
  }
  return 0;
}
