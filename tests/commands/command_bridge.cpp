// The app's command surface without a window, over standard input and output,
// for the front end's tests against the real native side. It runs the set-up
// step as main does, then reads one JSON object per line:
//   {"id": n, "invoke": name, "args": {...}}  -> {"id": n, "ok": bool, "value": ...}
//   {"emit": event, "payload": ...}           -> the page event, delivered to native listeners
//   a line that is not a JSON object          -> {"refused": what is wrong with it}
// and writes every native event as {"event": name, "payload": ...}. Answers
// and events carry the same text the page would get. Work posted to the main
// thread and page events run in turn on one thread, as on the GTK thread.
// Its log goes where the app's does, to standard output and the log file.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/app_hooks.hpp"
#include "core/json/reader.hpp"
#include "core/log/logger.hpp"
#include "shell/app_handle.hpp"
#include "shell/cli.hpp"
#include "shell/command_handler.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using veltrane::shell::page_json_text;

std::mutex out_mutex;

// One fwrite per line: the logger writes its lines to the same stdout from
// any thread, and stdio locks the stream only for the length of one call, so
// a line written in pieces could take a log line between its text and its
// newline.
void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  const std::string out = line + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// One thread that runs posted work in order, standing in for the GTK thread.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    post({});
    thread_.join();
  }
  // An empty function ends the loop.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

class StdoutBackend : public veltrane::shell::AppBackend {
 public:
  explicit StdoutBackend(MainLoop& loop) : loop_(loop) {}
  void emit_to_page(const std::string& event, json payload) override {
    emit_ordered_to_page(event, ordered_json(std::move(payload)));
  }
  void emit_ordered_to_page(const std::string& event, ordered_json payload) override {
    write_line(page_json_text({{"event", event}, {"payload", std::move(payload)}}));
  }
  void emit_text_to_page(const std::string& event, std::string payload_text) override {
    write_line("{\"event\":" + page_json_text(event) + ",\"payload\":" + payload_text + "}");
  }
  void post_to_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  GtkWindow* main_window() override { return nullptr; }

 private:
  MainLoop& loop_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  auto cli = shell::parse_cli("Veltrane CLI", {"veltrane"}, argc, argv);
  if (!cli.matches) return 3;
  // The app's own log file (under XDG_STATE_HOME), at the app's level.
  if (auto started = log::init(log::default_config()); !started) {
    std::cerr << "command bridge: no log: " << started.error().display() << std::endl;
    return 4;
  }
  MainLoop loop;
  shell::AppHandle app(std::make_shared<StdoutBackend>(loop));
  commands::setup(app, *cli.matches);
  auto handler = commands::make_command_handler();
  write_line(R"({"ready":true})");

  std::string line;
  while (std::getline(std::cin, line)) {
    // Read as the window reads the page's messages: the strict reader, whose
    // depth limit refuses a deeply nested line before anything recurses.
    auto read = veltrane::json::parse_value(line);
    if (!read || !read->is_object()) {
      const std::string why = read ? "not a JSON object" : read.error().display();
      write_line(page_json_text({{"refused", why}}));
      continue;
    }
    nlohmann::json message = std::move(*read);
    if (message.contains("emit")) {
      loop.post([&app, event = message["emit"].get<std::string>(),
                 payload = message.value("payload", nlohmann::json())] {
        app.deliver_page_event(event, payload);
      });
      continue;
    }
    const auto id = message.value("id", nlohmann::json());
    const auto name = message.value("invoke", std::string());
    const bool handled = handler->dispatch(app, name, message.value("args", nlohmann::json::object()), false,
                                           [id](shell::InvokeOutcome outcome) {
                                             write_line(page_json_text({{"id", id}, {"ok", outcome.ok}, {"value", outcome.value}}));
                                           });
    if (!handled) write_line(page_json_text({{"id", id}, {"ok", false}, {"value", "unknown command " + name}}));
  }
  commands::on_window_destroyed(app);
  commands::on_exit(app);
  return 0;
}
