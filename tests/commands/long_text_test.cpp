// Texts whose length a server, the Python worker, the page or a connector
// decides, on every road that masks credentials in them or matches them line
// by line, at 1,000 and 1,000,000 characters: the app answers, lives on, and
// what reaches the log and the crash client has its credentials masked. Real
// components: the Python worker beside this test (as beside the app), the
// test services' Docker engine running the fake connector, a loopback crash
// service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "commands/test_app.hpp"
#include "core/log/logger.hpp"
#include "etl/fake_connector_image.hpp"
#include "python_manager/python_manager.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace veltrane {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// "token=" and a run of letters: a credential for the masking, and the
// longest run for a backtracking matcher to take apart.
std::string secret_text(size_t length) { return "token=" + std::string(length, 'a'); }

class LongTextTest : public ::testing::Test {
 protected:
  LongTextTest() : server([](const LoopbackRequest&) { return LoopbackResponse{200, "{}"}; }) {
    log::Config config;
    config.to_stdout = false;
    config.file = log_dir.path() / "app.log";
    EXPECT_TRUE(log::init(config));
    shell::start_crash_reporting(server.url("/report"), "veltrane@test");
    python_manager::report_python_exceptions_to_crash_client();
    dispatcher = std::make_unique<commands::CommandDispatcher>(commands::default_services());
  }
  ~LongTextTest() override {
    python_manager::set_python_exception_reporter(nullptr);
    shell::start_crash_reporting("", "veltrane@test");
    log::shutdown();
  }

  commands::testing::Answer call(const std::string& name, Json args) {
    return commands::testing::call(*dispatcher, app, name, std::move(args));
  }
  std::string log_text() const {
    std::ifstream in(log_dir.path() / "app.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The crash reports received so far, once `count` have come (the client
  // sends off the caller's thread).
  std::vector<Json> reports(size_t count) {
    for (int i = 0; i < 600 && server.requests().size() < count; ++i) std::this_thread::sleep_for(100ms);
    std::vector<Json> out;
    for (const auto& r : server.requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  testing::TempDir log_dir{"long-text-log"};
  LoopbackServer server;
  std::shared_ptr<commands::testing::RecordingBackend> backend = std::make_shared<commands::testing::RecordingBackend>();
  shell::AppHandle app{backend};
  std::unique_ptr<commands::CommandDispatcher> dispatcher;
};

TEST_F(LongTextTest, EveryRoadThatMasksOrMatchesTakesAnyLength) {
  const std::string image = testing::fake_connector_image();
  const Json format = {{"maybeJupyterSessionId", nullptr},
                       {"requestData", {{"type", "FormatCode"}, {"language", "sql"}, {"code", "SELECT 1"}}}};
  const struct {
    const char* road;
    // Drives the road with `text`; the crash reports it sends.
    std::function<size_t(const std::string& text)> drive;
  } roads[] = {
      {"a log line",
       [&](const std::string& text) {
         log::write(log::Level::Info, "webview", "page says " + text);
         return size_t{0};
       }},
      {"a Python exception's message and extras",
       [&](const std::string& text) {
         // An unknown encoding's name comes back in the message and in the stack trace.
         const Json request = {{"type", "CompileNormalJinjaTemplate"},
                               {"template", "{{ 'a'.encode('" + text + "') }}"},
                               {"notebook_session_id", "long-text"},
                               {"include_globals", false}};
         const auto answer = call("python_lib_command", {{"maybeJupyterSessionId", nullptr}, {"requestData", request}});
         EXPECT_FALSE(answer.ok) << answer.value.dump().substr(0, 200);
         return size_t{1};
       }},
      {"a page crash report's contexts",
       [&](const std::string& text) {
         shell::PageCrashReport report;
         report.message = "page failed: " + text;
         // A text in a context, and as a context's member name.
         report.contexts = {{"query", {{"sql", text}}}, {std::string(text.size(), 'k'), "v"}};
         shell::capture_page_report(report);
         return size_t{1};
       }},
      {"a connector's standard-error line",
       [&](const std::string& text) {
         const Json config = {{"mode", "long_error"}, {"count", text.size() - 6}};
         const auto answer = call("run_etl_check", {{"etlConfig", {{"source_image", image}, {"source_config", config.dump()}}}});
         EXPECT_FALSE(answer.ok);
         EXPECT_TRUE(answer.value.is_string() && answer.value.get<std::string>().starts_with(text))
             << answer.value.dump().substr(0, 200);
         return size_t{0};
       }},
  };
  size_t expected_reports = 0;
  for (const size_t length : {size_t{1000}, size_t{1000000}}) {
    const std::string text = secret_text(length);
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.road) + " of " + std::to_string(length) + " characters");
      expected_reports += road.drive(text);
      // The app lives and answers the next request (the worker's too).
      EXPECT_EQ(call("python_lib_command", format).value, "");
      const auto sent = reports(expected_reports);
      ASSERT_EQ(sent.size(), expected_reports);
      for (const auto& report : sent) EXPECT_EQ(report.dump().find("token=a"), std::string::npos);
    }
  }
  const std::string log = log_text();
  EXPECT_EQ(log.find("token=a"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("[webview][INFO] page says token=***"), std::string::npos);
  EXPECT_NE(log.find("command run_etl_check failed: token=***"), std::string::npos) << log.substr(0, 2000);
  // The worker's report, as the crash client got it: masked message and stack trace.
  const auto sent = reports(expected_reports);
  ASSERT_FALSE(sent.empty());
  const auto& python = sent.front();
  EXPECT_NE(python["message"].get<std::string>().find("token=***"), std::string::npos) << python.dump().substr(0, 500);
  EXPECT_NE(python["extra"]["stacktrace"].get<std::string>().find("token=***"), std::string::npos);
}

}  // namespace
}  // namespace veltrane
