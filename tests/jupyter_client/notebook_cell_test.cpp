// The wait of a notebook cell with its shell exchange replaced: whatever ends
// the exchange's task, the command answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "core/runtime/runtime.hpp"
#include "jupyter_client_manager/notebook_commands.hpp"
#include "shell/app_handle.hpp"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using jupyter_client::Decoded;

// Page events are dropped and posted functions run inline on the calling thread, so in this test
// an answer can come only from the exchange's own end, not from a page.
class NoWindow : public shell::AppBackend {
 public:
  void emit_to_page(const std::string&, nlohmann::json) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  GtkWindow* main_window() override { return nullptr; }
};

// A success that holds an empty optional: the exchange ended without an error, yet there is no
// response to use. The command answers this with JSON null.
awaitable<Decoded> no_response() { co_return Decoded(std::optional<jupyter_client::Response>()); }
// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the plain call to c.exchange() instead of the awaited task.
awaitable<Decoded> throws_at_once() {
  throw std::runtime_error("no thread for the exchange");
  co_return Decoded(std::optional<jupyter_client::Response>());
}
// The sleep suspends the coroutine first, so the exception is raised on resumption, when the
// caller is already waiting.
awaitable<Decoded> throws_after_a_wait() {
  co_await runtime::sleep_for(20ms);
  throw std::length_error("reply too large");
}
awaitable<Decoded> fails() { co_return Error::generic("Resource temporarily unavailable"); }

TEST(NotebookCell, EveryEndOfTheShellTaskAnswersTheCommand) {
  shell::AppHandle app(std::make_shared<NoWindow>());
  struct Case {
    const char* what;
    // A function pointer, since an awaitable can be awaited only once and cannot be copied out of
    // a const table.
    awaitable<Decoded> (*exchange)();
    bool ok;
    nlohmann::ordered_json answer;
  };
  const Case cases[] = {
      {"a reply that is not decoded", no_response, true, nullptr},
      {"the exchange's error", fails, false, "Resource temporarily unavailable"},
      {"an exception before the first wait", throws_at_once, false, "Task join error: no thread for the exchange"},
      {"an exception after a wait", throws_after_a_wait, false, "Task join error: reply too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jupyter_client_manager::ShellExchange exchange = [&c](jupyter_client::Command, std::string,
                                                         jupyter_client::Timeout, runtime::CancellationToken) {
      return c.exchange();
    };
    // The blocking run gets its own thread so that the test thread can put a limit on the wait.
    auto answer = std::async(std::launch::async, [&] {
      return runtime::block_on(jupyter_client_manager::run_cell(app, "s1", "cell-1", {}, std::nullopt, exchange));
    });
    // Unanswered, the command would wait for a page event that never comes.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_EQ(bool(result), c.ok) << (result ? result->dump() : result.error().display());
    // An error's text is wrapped in a JSON string, so one column of the table serves both
    // outcomes.
    EXPECT_EQ(result ? *result : nlohmann::ordered_json(result.error().display()), c.answer);
  }
}

}  // namespace
}  // namespace veltrane
