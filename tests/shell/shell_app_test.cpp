// The application under Xvfb, driven by WebKitWebDriver: it starts and shows
// its page from the app scheme, the page's calls are answered through the
// bridge, events reach page listeners, a second start hands its deep link to
// the running instance, a foreign page is refused, and a screenshot is taken.
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/process/child.hpp"
#include "loopback_server.hpp"
#include "shell/http_client.hpp"

using namespace veltrane;
using namespace veltrane::shell;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives the built application from outside: a WebDriver process launches it, and the test steers
// its page through HTTP requests. The fixture prepares a private directory tree and a port, opens
// a session, and ends it before killing the driver. call() carries the requests; run() and
// run_async() execute scripts through it, and invoke() turns a bridge promise into an object with
// either ok or err. The test's steps share one running instance, so their order matters: the
// foreign page is loaded last, and the final step returns home.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, which lets bind pick a free port that getsockname then reads back. The
  // socket is closed before returning so that the driver can bind the number itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string app_binary() {
  const char* over = std::getenv("VELTRANE_SHELL_TEST_APP");
  // A variable that is set but empty counts as unset, and the path compiled in is used.
  return over && *over ? over : VELTRANE_SHELL_APP;
}

// Holds one driver process, one session and one directory tree. driver and session stay empty
// until their step of SetUp has succeeded, and TearDown relies on that to undo only what was
// reached.
class ShellApp : public ::testing::Test {
 protected:
  fs::path home;
  int port = 0;
  std::optional<process::Child> driver;
  std::string session;

  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "DISPLAY is not set: the test services (Xvfb) are not running";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/shell-app-XXXXXX";
    home = ::mkdtemp(tmpl);
    fs::create_directories(home / "run");
    // The XDG rules ask for a runtime directory that its owner alone can access.
    fs::permissions(home / "run", fs::perms::owner_all);
    port = free_port();
    // The application is started by the driver and inherits this environment from it.
    auto cmd = with_env(process::Command("WebKitWebDriver"));
    cmd.arg("--port=" + std::to_string(port)).set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Null)
        .set_stderr(process::Stdio::Null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child.ok()) << "WebKitWebDriver: " << child.error().display();
    driver.emplace(std::move(*child));
    bool up = false;
    // With connections refused at once this waits about ten seconds, 100 rounds of 100 ms; rounds
    // that run into the 500 ms timeout make it longer.
    for (int i = 0; i < 100 && !up; ++i) {
      up = http_fetch({.url = base() + "/status", .timeout = std::chrono::milliseconds(500)}).ok();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << "WebKitWebDriver did not come up";
    // The options name the program to launch, so creating the session is what starts the
    // application.
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", app_binary()}, {"args", {"--automation"}}}}}}}}};
    auto s = call("POST", "/session", caps);
    ASSERT_TRUE(s.contains("sessionId")) << s.dump();
    session = s["sessionId"];
  }

  // GoogleTest runs this after a failed SetUp too, hence the guards. The session is deleted while
  // the driver still lives, because the driver is what answers that request, and the tree goes
  // last.
  void TearDown() override {
    if (!session.empty()) call("DELETE", "/session/" + session);
    if (driver) {
      (void)driver->kill();
      (void)driver->wait();
    }
    // With an error_code, a file that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The driver, the second start and xdg-open all get their environment here. Sharing one set of
  // directories makes them processes of the same user to each other and keeps the real user's
  // settings and link handlers out of the test.
  process::Command with_env(process::Command cmd) {
    cmd.env("HOME", home.string())
        .env("XDG_RUNTIME_DIR", (home / "run").string())
        .env("XDG_DATA_HOME", (home / "data").string())
        .env("XDG_CACHE_HOME", (home / "cache").string())
        .env("XDG_STATE_HOME", (home / "state").string())
        .env("XDG_CONFIG_HOME", (home / "config").string());
    return cmd;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Returns the reply's value member. Failures are returned too: a transport error as an object
  // with transport_error, text that is not JSON as a discarded value. The caller's own check then
  // fails and can print what came back.
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    HttpRequest req;
    req.url = base() + path;
    req.method = method;
    // The WebDriver protocol expects a JSON object with each POST, so one without a body sends {};
    // GET and DELETE without a body send none.
    if (!body.is_null() || method == "POST") req.body = body.is_null() ? "{}" : body.dump();
    // Longer than WebDriver's default script timeout of 30 seconds, so a script that never calls
    // done comes back as a driver error and not as a transport error.
    req.timeout = std::chrono::seconds(90);
    auto res = http_fetch(req);
    if (!res) return {{"transport_error", res.error().display()}};
    auto j = json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("value") ? j["value"] : j;
  }

  // The script runs as a function body and needs its own return; without one the result is null.
  json run(const std::string& script) {
    return call("POST", "/session/" + session + "/execute/sync", {{"script", script}, {"args", json::array()}});
  }
  // `script` ends by calling done(value).
  json run_async(const std::string& script) {
    // The driver appends its callback after the given arguments; as args is empty, it is the only
    // one.
    return call("POST", "/session/" + session + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];" + script}, {"args", json::array()}});
  }
  // Name and arguments enter the script as JSON text, which escapes quotes and backslashes. Both
  // outcomes of the promise call done, so a rejection becomes {err: text} and does not run into
  // the script timeout.
  json invoke(const std::string& name, const json& args) {
    return run_async("window.__VELTRANE__.invoke(" + json(name).dump() + "," + args.dump() +
                     ").then(v => done({ok: v}), e => done({err: String(e)}));");
  }
  void navigate(const std::string& url) { call("POST", "/session/" + session + "/url", {{"url", url}}); }
};

}  // namespace

TEST_F(ShellApp, PageBridgeEventsSecondInstanceForeignOriginScreenshot) {
  // Started and showing the page of the app's scheme, with the bridge.
  auto url = call("GET", "/session/" + session + "/url");
  ASSERT_TRUE(url.is_string()) << url.dump();
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // test.
  EXPECT_EQ(url.get<std::string>().rfind("veltrane-app://localhost/", 0), 0u) << url;
  auto facts = run("return [typeof window.__VELTRANE__, window.__VELTRANE__.os.platform, window.__VELTRANE__.app.version,"
                   " document.readyState]");
  EXPECT_EQ(facts, json({"object", "linux", VELTRANE_VERSION, "complete"}));
  // The path has no host, so it resolves against the page's own origin and is answered by the app
  // scheme without the bridge.
  auto version = run_async("fetch('/_app/version.json').then(r => r.json()).then(done, e => done(String(e)));");
  EXPECT_EQ(version, json({{"version", VELTRANE_VERSION}}));

  // Calls are answered: results, unknown commands, refused paths.
  EXPECT_EQ(invoke("plugin:app|version", json::object()), json({{"ok", VELTRANE_VERSION}}));
  EXPECT_EQ(invoke("no_such_command", json::object()), json({{"err", "Command no_such_command not found"}}));
  // Resource paths are the executable's folder plus the path, which may not leave it.
  auto resource = invoke("plugin:path|resolve_resource", {{"path", "resources/veltrane-python-path"}});
  ASSERT_TRUE(resource.contains("ok")) << resource;
  EXPECT_EQ(resource["ok"].get<std::string>(),
            (fs::canonical(app_binary()).parent_path() / "resources/veltrane-python-path").string());
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "resources/../../x"})
    EXPECT_EQ(invoke("plugin:path|resolve_resource", {{"path", bad}}), json({{"err", std::string("Not a resource path: ") + bad}}));
  // Text that JSON cannot carry (a lone surrogate in a query) is named as
  // such, not taken for a foreign call; a wrong token still is one.
  auto surrogate = run_async(
      "window.__VELTRANE__.invoke('select', {query: \"SELECT '\\ud800'\"})"
      ".then(v => done({ok: v}), e => done({err: String(e)}));");
  ASSERT_TRUE(surrogate.contains("err")) << surrogate;
  EXPECT_NE(surrogate["err"].get<std::string>().find(
                "call refused: the message is not valid JSON: lone leading surrogate in hex escape"),
            std::string::npos)
      << surrogate;
  // Posts to the native handler directly, past the bridge's invoke, so that the test can choose
  // the token. The page is the genuine one here, which leaves the token as the reason for the
  // refusal.
  auto wrong_token = run_async(
      "window.webkit.messageHandlers.veltrane.postMessage({kind: 'invoke', name: 'plugin:app|version', args: {},"
      " isBytes: false, token: 'guess'}).then(v => done({ok: v}), e => done({err: String(e)}));");
  ASSERT_TRUE(wrong_token.contains("err")) << wrong_token;
  EXPECT_NE(wrong_token["err"].get<std::string>().find("call refused: foreign origin"), std::string::npos)
      << wrong_token;
  auto refused = invoke("plugin:fs|read_text_file", {{"path", "/etc/passwd"}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_EQ(refused["err"], "path not allowed: /etc/passwd");
  auto store = run_async(
      "const V = window.__VELTRANE__;"
      "(async () => { await V.invoke('plugin:store|set', {path: '.settings', key: 'data', value: {a: 1}});"
      "  await V.invoke('plugin:store|save', {path: '.settings'});"
      "  return V.invoke('plugin:store|get', {path: '.settings', key: 'data'}); })().then(done, e => done(String(e)));");
  // These braces build an array, [{"a":1}, true], not an object.
  EXPECT_EQ(store, json({{{"a", 1}}, true}));
  // Finding the file under the fixture's data folder also shows that the private environment
  // reached the application.
  std::ifstream settings(home / "data/io.veltrane/.settings");
  EXPECT_TRUE(settings.good());

  // An emitted event reaches the page's listener, once-listeners fire once.
  auto echoed = run_async(
      "const V = window.__VELTRANE__; let onceCount = 0;"
      "V.once('ping', () => onceCount++).then(() => V.listen('ping', e => {"
      "  if (e.payload.n === 2) done({event: e.event, payload: e.payload, onceCount, idIsNumber: typeof e.id === 'number'});"
      "})).then(() => V.emit('ping', {n: 1})).then(() => V.emit('ping', {n: 2}));");
  EXPECT_EQ(echoed, json({{"event", "ping"}, {"payload", {{"n", 2}}}, {"onceCount", 1}, {"idIsNumber", true}}));

  // A second start hands over its deep link and ends with 0; the native
  // side delivers it to the running page.
  run_async("window.__got = null; window.__VELTRANE__.listen('deep-link://new-url', e => { window.__got = e.payload; })"
            ".then(() => done(true));");
  std::string link = "veltrane://app-login-deeplink?code=42";
  // The exit code is there only once the process has ended, so this also shows that the second
  // start does not stay open beside the first.
  auto second = with_env(process::Command(app_binary())).arg(link).set_stdin(process::Stdio::Null).output();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second->status.code(), 0) << second->stderr_data;
  json got;
  // The listener leaves the payload on window because its script is long finished when the link
  // arrives. Polling takes about five seconds at most, plus the time of the calls.
  for (int i = 0; i < 50 && got.is_null(); ++i) {
    got = run("return window.__got");
    if (got.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, json({link}));

  // The app registered itself as the links' handler for the user: a link
  // opened the desktop's way (xdg-open, as a browser hands it on) starts the
  // entry's command, which passes it to this instance.
  const fs::path entry = home / "data" / "applications" / "io.veltrane.desktop";
  // Both halves are needed: the desktop entry and the line in mimeapps.list that names it. A list
  // that does not exist yet reads as empty text and counts as not registered.
  const auto registered = [&] {
    std::ifstream in(home / "config" / "mimeapps.list");
    const std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fs::exists(entry) && list.find("x-scheme-handler/veltrane=io.veltrane.desktop") != std::string::npos;
  };
  for (int i = 0; i < 100 && !registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(registered()) << "no handler of veltrane links was registered";
  // Without this reset the poll below would accept the link with code=42 at once. The listener
  // itself stays registered.
  run_async("window.__got = null; done(true);");
  const std::string opened = "veltrane://app-login-deeplink?code=43";
  auto xdg = with_env(process::Command("xdg-open")).arg(opened).set_stdin(process::Stdio::Null).output();
  ASSERT_TRUE(xdg.ok()) << xdg.error().display();
  EXPECT_EQ(xdg->status.code(), 0) << xdg->stderr_data;
  // The loop runs only while got is null, and it still holds the earlier payload.
  got = nullptr;
  for (int i = 0; i < 50 && got.is_null(); ++i) {
    got = run("return window.__got");
    if (got.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, json({opened}));

  // Screenshot of the window.
  auto shot = call("GET", "/session/" + session + "/screenshot");
  // The failure text is cut to 200 characters, as a reply can hold a whole image.
  ASSERT_TRUE(shot.is_string()) << shot.dump().substr(0, 200);
  gsize len = 0;
  // The decoded buffer belongs to the caller and is released with g_free below.
  guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &len);
  ASSERT_GT(len, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
  std::ofstream(fs::path(VELTRANE_TEST_OUTPUT_DIR) / "shell_app_screenshot.png", std::ios::binary)
      .write(reinterpret_cast<char*>(png), static_cast<std::streamsize>(len));
  g_free(png);

  // A page of another origin gets no bridge, and a hand-made call is refused.
  LoopbackServer foreign([](const LoopbackRequest&) {
    return LoopbackResponse{200, "<!doctype html><html><body>foreign</body></html>", "text/html"};
  });
  navigate(foreign.url("/"));
  EXPECT_EQ(run("return typeof window.__VELTRANE__"), "undefined");
  // The bridge object is missing on this page but the raw handler can still be reached, so the
  // refusal has to come from the native side. A missing handler would land in the catch and give
  // err as well; the text check below tells the two apart.
  auto forged = run_async(
      "try { window.webkit.messageHandlers.veltrane.postMessage({kind: 'invoke', name: 'plugin:app|version', args: {},"
      " isBytes: false, token: 'guess'}).then(v => done({ok: v}), e => done({err: String(e)})); }"
      " catch (e) { done({err: String(e)}); }");
  ASSERT_TRUE(forged.contains("err")) << forged;
  EXPECT_FALSE(forged.contains("ok"));
  EXPECT_NE(forged.dump().find("call refused: foreign origin"), std::string::npos) << forged;
  // Back home, calls work again.
  navigate("veltrane-app://localhost/");
  EXPECT_EQ(invoke("plugin:app|version", json::object()), json({{"ok", VELTRANE_VERSION}}));
}
