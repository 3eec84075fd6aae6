// Updater calls of the page. The offer of the last check and the downloaded,
// verified package are kept between calls; network and disk work runs on the
// blocking pool and reports progress as "updater://download-progress".
#include <memory>
#include <mutex>

#include "core/log/failure_log.hpp"
#include "core/log/logger.hpp"
#include "core/paths.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell_app.hpp"
#include "shell/updater.hpp"

namespace veltrane::shell {
namespace {

// Shared by the updater calls, which run on pool threads and may overlap, so both fields are
// touched only under `mutex`. "check" sets the offer and drops the package; a finished download
// fills the package.
struct UpdaterState {
  std::mutex mutex;
  std::optional<UpdateOffer> offer;
  std::optional<std::string> package;
};

// Builds a fresh Updater from the app's context for each call. If the path lookup fails,
// install_dir keeps its default.
Updater make_updater(ShellApp& app) {
  UpdaterConfig c;
  c.endpoint = app.context().update_endpoint;
  c.public_key = app.context().update_public_key;
  c.current_version = app.context().version;
  if (auto exe = veltrane::relative_command_path(""); exe.ok()) c.install_dir = std::filesystem::path(*exe).parent_path();
  return Updater(std::move(c));
}

// Works on a copy of the offer, so the lock is not held during the transfer and other calls are
// not blocked by it. With `now` going 100, 100, 250 of 1000, the page gets Started (1000),
// Progress 100, Progress 150 and, once the download has succeeded, Finished.
Result<void> download(ShellApp& app, const Updater& updater, UpdaterState& state) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(state.mutex);
    offer = state.offer;
  }
  if (!offer) return Error::generic("no update to download: check first");
  bool started = false;
  uint64_t last = 0;
  AppHandle* handle = &app.handle();
  auto package = updater.download(*offer, [&](uint64_t now, uint64_t total) {
    if (!started) {
      started = true;
      handle->emit("updater://download-progress", {{"event", "Started"}, {"contentLength", total}});
    }
    // Skips repeated reports, and keeps the unsigned `now - last` from wrapping round if a lower
    // count ever came in.
    if (now > last) {
      handle->emit("updater://download-progress", {{"event", "Progress"}, {"chunkLength", now - last}});
      last = now;
    }
  });
  if (!package) return std::move(package).error();
  handle->emit("updater://download-progress", {{"event", "Finished"}});
  std::lock_guard lock(state.mutex);
  state.package = std::move(*package);
  return {};
}

// Installs from a copy taken under the lock. The package stays in the state, so after a failed
// install the page can try again without a new download.
Result<void> install(const Updater& updater, UpdaterState& state) {
  std::optional<std::string> package;
  {
    std::lock_guard lock(state.mutex);
    package = state.package;
  }
  if (!package) return Error::generic("no update downloaded");
  return updater.install(*package);
}

using Job = std::function<Result<nlohmann::json>(ShellApp&, const Updater&, UpdaterState&)>;

// The Updater is built on the calling thread; only the job runs on the pool. `name` is captured as
// a bare pointer, so it must outlive the registration, as a string literal does. A failed job is
// both logged and sent to the page as an error reply.
void add(PluginRegistry& r, std::shared_ptr<UpdaterState> state, const char* name, Job job) {
  r.add("updater", name, [state, job, name](ShellApp& app, const nlohmann::json&, InvokeReply reply) {
    auto updater = std::make_shared<Updater>(make_updater(app));
    runtime::run_blocking_detached([&app, state, updater, job, reply, name] {
      auto result = job(app, *updater, *state);
      if (result) return reply_ok(reply, std::move(*result));
      log::write_failure("veltrane::updater", std::string("Update ") + name, result.error());
      reply_err(reply, result.error().display());
    });
  });
}

}  // namespace

void register_updater_plugin(PluginRegistry& r) {
  auto state = std::make_shared<UpdaterState>();
  add(r, state, "check", [](ShellApp&, const Updater& u, UpdaterState& s) -> Result<nlohmann::json> {
    auto offer = u.check();
    if (!offer) return std::move(offer).error();
    // Reached only when the check succeeded: a failed one leaves the earlier offer and package as
    // they were. Dropping the package here keeps "install" from using one that belongs to an
    // earlier offer.
    std::lock_guard lock(s.mutex);
    s.offer = *offer;
    s.package.reset();
    return update_offer_json(*offer);
  });
  add(r, state, "download", [](ShellApp& app, const Updater& u, UpdaterState& s) -> Result<nlohmann::json> {
    if (auto d = download(app, u, s); !d) return std::move(d).error();
    return nlohmann::json(nullptr);
  });
  add(r, state, "install", [](ShellApp&, const Updater& u, UpdaterState& s) -> Result<nlohmann::json> {
    if (auto i = install(u, s); !i) return std::move(i).error();
    return nlohmann::json(nullptr);
  });
  add(r, state, "download_and_install", [](ShellApp& app, const Updater& u, UpdaterState& s) -> Result<nlohmann::json> {
    if (auto d = download(app, u, s); !d) return std::move(d).error();
    if (auto i = install(u, s); !i) return std::move(i).error();
    return nlohmann::json(nullptr);
  });
}

}  // namespace veltrane::shell
