// Updater against a loopback endpoint with a key pair made here, signature
// checks, package unpacking, and crash reports to a loopback service.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fatal.hpp"
#include "loopback_server.hpp"
#include "minisign_signer.hpp"
#include "test_package.hpp"
#include "shell/app_context.hpp"
#include "shell/crash_reporter.hpp"
#include "shell/minisign.hpp"
#include "shell/package_archive.hpp"
#include "shell/updater.hpp"

using namespace veltrane::shell;
namespace fs = std::filesystem;

namespace {

using veltrane::testing::TempDir;

// Exercises updating and crash reporting against servers that run inside the test process. An
// update goes from the offer through the download, where signature and signed version are checked,
// to unpacked files that replace an installation. The fixture's endpoint serves both offer and
// package from members that a test sets before it asks. The crash tests read the JSON that reached
// the server, covering masked page data and the report of a process that is ending.
std::string read(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a comparison with expected content
  // fails without an exception.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  // The second key pair supplies a well-formed public key that did not make the signature.
  TestSigner signer, other;
  std::string data = "package bytes";
  std::string key = signer.public_key_file();
  // Minisign can sign a hash of the data or, in its legacy form, the data itself; both have to be
  // accepted.
  for (bool prehashed : {true, false}) {
    std::string sig = signer.sign(data, prehashed);
    EXPECT_TRUE(verify_minisign(key, sig, data).ok()) << prehashed;
    // Base64 of the files, as settings and endpoints carry them.
    EXPECT_TRUE(verify_minisign(TestSigner::b64(key), TestSigner::b64(sig), data).ok());
    EXPECT_FALSE(verify_minisign(key, sig, data + "x").ok());
    EXPECT_FALSE(verify_minisign(other.public_key_file(), sig, data).ok());
    // A changed trusted comment breaks the global signature.
    std::string forged = sig;
    // 11 is the length of "timestamp:1", so one digit changes and the layout stays. The signer's
    // default comment must contain that text, or replace would throw.
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify_minisign(key, forged, data).ok());
  }
  EXPECT_FALSE(verify_minisign(key, "garbage", data).ok());
  EXPECT_FALSE(verify_minisign("", signer.sign(data), data).ok());
  // The right key over other bytes: the signature is genuine but belongs to different data.
  auto err = verify_minisign(key, signer.sign("other"), data);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().display().find("update signature verification failed"), std::string::npos);
}

TEST(PackageArchive, UnpacksFilesAndRefusesEscapes) {
  TempDir t;
  // In ustar, type 5 is a directory and 0 a regular file. The leading "./" of the last name must
  // not show in the unpacked path.
  ASSERT_TRUE(extract_package(tar({{"bin/", "", '5'}, {"bin/tool", "#!", '0'}, {"./readme", "hi", '0'}}), t.path() / "ok").ok());
  EXPECT_EQ(read(t.path() / "ok/bin/tool"), "#!");
  EXPECT_EQ(read(t.path() / "ok/readme"), "hi");
  // The first three are plain files whose names climb out or are absolute. Types 2, 1 and 3 are a
  // symbolic link, a hard link and a character device, refused although their names are harmless.
  struct Case {
    std::string name;
    char type;
  } bad[] = {{"../evil", '0'}, {"/abs/evil", '0'}, {"a/../../evil", '0'}, {"link", '2'}, {"hard", '1'}, {"dev", '3'}};
  for (auto& c : bad) {
    EXPECT_FALSE(extract_package(tar({{c.name, "x", c.type}}), t.path() / "bad").ok()) << c.name;
  }
  // Both relative escapes would land here: from bad/, "a/../../evil" goes down one level and up
  // two.
  EXPECT_FALSE(fs::exists(t.path() / "evil"));
  // An archive of nothing but the closing zero blocks is an error, not a package without files.
  EXPECT_FALSE(extract_package(tar({}), t.path() / "empty").ok());
  // The header takes 512 of the 1000 bytes, which leaves 488 of the 2000 that its size field
  // announces.
  std::string truncated = tar({{"f", std::string(2000, 'a'), '0'}}).substr(0, 1000);
  EXPECT_FALSE(extract_package(truncated, t.path() / "trunc").ok());
}

TEST(Versions, Compare) {
  // Parts compare as numbers, so 1.10.0 is above 1.9.9, where text order would say otherwise. A
  // leading v is ignored and a missing part counts as zero. A suffix such as -beta ranks below the
  // same numbers without it, yet 1.5.0-beta is still above 1.4.13.
  struct Case {
    const char *a, *b;
    int cmp;
  } cases[] = {{"1.4.13", "1.4.13", 0}, {"1.4.14", "1.4.13", 1}, {"1.10.0", "1.9.9", 1}, {"v2.0", "1.99", 1},
               {"1.4", "1.4.0", 0},     {"1.5.0-beta", "1.5.0", -1}, {"1.5.0-beta", "1.4.13", 1}};
  for (auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
}

// The handler reads these members when a request comes in, so a test can change the signature or
// the offered version without a new server. server_url has to be set once the server exists and
// before the first check, because the offer's package link is built from it.
class UpdaterTest : public ::testing::Test {
 protected:
  TestSigner signer;
  TempDir dir;
  std::string package = tar({{"veltrane", "new executable", '0'}, {"resources/", "", '5'}, {"resources/x", "new", '0'}});
  std::string signature;
  // Empty makes the endpoint answer 204, meaning no update.
  std::string offered_version = "1.5.0";

  // Signed as `version`, in the trusted comment.
  std::string signed_as(const std::string& version) const {
    // The version travels in the trusted comment, which the global signature covers, so it cannot
    // be edited afterwards without breaking that signature.
    return TestSigner::b64(signer.sign(package, true, "timestamp:1\tfile:veltrane.tar\tversion:" + version));
  }

  void SetUp() override {
    signature = signed_as("1.5.0");
    fs::create_directories(dir.path() / "app/resources");
    std::ofstream(dir.path() / "app/veltrane") << "old executable";
    std::ofstream(dir.path() / "app/resources/x") << "old";
    // Not part of the package, so it shows what an update does to files it does not name.
    std::ofstream(dir.path() / "app/libkept.so") << "kept";
  }

  // Targets that begin with /pkg get the package, and every other request is taken as the update
  // query. The lambda keeps a pointer to the fixture, which therefore has to outlive the server;
  // one declared inside a test does end first.
  LoopbackServer::Handler endpoint() {
    return [this](const LoopbackRequest& r) -> LoopbackResponse {
      if (r.target.rfind("/pkg", 0) == 0) return {200, package, "application/octet-stream"};
      if (offered_version.empty()) return {204, ""};
      return {200, nlohmann::json({{"version", offered_version}, {"notes", "Fixes"}, {"pub_date", "2026-01-01"},
                                   {"url", server_url + "/pkg"}, {"signature", signature}})
                       .dump()};
    };
  }
  std::string server_url;

  Updater make(const LoopbackServer& server) {
    UpdaterConfig c;
    // The doubled braces are placeholders that the updater fills in itself, as the recorded
    // request target in the first test shows.
    c.endpoint = server.url("/api/version-update?target={{target}}&arch={{arch}}&current_version={{current_version}}");
    c.public_key = TestSigner::b64(signer.public_key_file());
    c.current_version = "1.4.13";
    c.install_dir = dir.path() / "app";
    return Updater(c);
  }
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndInstalls) {
  LoopbackServer server(endpoint());
  server_url = server.url("");
  Updater updater = make(server);
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok()) << offer.error().display();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.5.0");
  EXPECT_EQ((*offer)->body, "Fixes");
  EXPECT_EQ(server.requests().at(0).target, "/api/version-update?target=linux&arch=x86_64&current_version=1.4.13");
  uint64_t seen = 0;
  // seen keeps the last value only, so it equals the package size only if the final progress call
  // reports all of it.
  auto bytes = updater.download(**offer, [&](uint64_t now, uint64_t) { seen = now; });
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  EXPECT_EQ(seen, package.size());
  // install() gets bare bytes without their signature; as the refusal tests show, download() is
  // where a bad one is turned away.
  ASSERT_TRUE(updater.install(*bytes).ok());
  EXPECT_EQ(read(dir.path() / "app/veltrane"), "new executable");
  EXPECT_EQ(read(dir.path() / "app/resources/x"), "new");
  EXPECT_EQ(read(dir.path() / "app/libkept.so"), "kept");
  // Staging and backup folders are gone.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) ++entries, (void)e;
  // The directory held only app before the install, so one entry means that nothing was left
  // beside it.
  EXPECT_EQ(entries, 1);
}

TEST_F(UpdaterTest, BadSignatureIsRefusedAndNothingReplaced) {
  LoopbackServer server(endpoint());
  server_url = server.url("");
  TestSigner intruder;
  // This signature is well formed and fits the package; only the key differs. It is set before
  // check() because the offer carries it.
  signature = TestSigner::b64(intruder.sign(package));
  Updater updater = make(server);
  auto offer = updater.check();
  // The check succeeds even with the wrong signature: it passes the offer on, and the refusal
  // comes with the download.
  ASSERT_TRUE(offer.ok() && offer->has_value());
  auto bytes = updater.download(**offer);
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().display().find("update signature verification failed"), std::string::npos);
  EXPECT_EQ(read(dir.path() / "app/veltrane"), "old executable");
  EXPECT_EQ(read(dir.path() / "app/resources/x"), "old");
}

// The version in the answer is not signed: the trusted comment's decides.
TEST_F(UpdaterTest, APackageNotSignedAsANewerOfferedVersionIsRefused) {
  LoopbackServer server(endpoint());
  server_url = server.url("");
  // Both signatures are made with the right key, so the version is what fails. The first is an
  // older package passed off as 1.5.0; the second uses the signer's default comment, which has no
  // version field.
  const struct {
    std::string signature;
    const char* error;
  } cases[] = {
      {signed_as("1.4.2"), "update refused: the package is signed as version 1.4.2, offered as 1.5.0"},
      {TestSigner::b64(signer.sign(package)), "update refused: the signature names no version"},
  };
  for (const auto& c : cases) {
    signature = c.signature;
    Updater updater = make(server);
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->has_value());
    auto bytes = updater.download(**offer);
    ASSERT_FALSE(bytes.ok()) << c.error;
    EXPECT_EQ(bytes.error().display(), c.error);
  }
  // Signed and offered as the running version (an offer the check would skip).
  signature = signed_as("1.4.13");
  // Built by hand because check() gives no offer for the running version. Signed and offered
  // versions agree here, so that comparison passes, and the refusal has to come from 1.4.13 not
  // being newer than itself.
  UpdateOffer same{"1.4.13", "1.4.13", "", "", server_url + "/pkg", signature};
  auto bytes = make(server).download(same);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().display(), "update refused: the signed version 1.4.13 is not newer than 1.4.13");
  EXPECT_EQ(read(dir.path() / "app/veltrane"), "old executable");

  // The field may stand first or later, and its value ends at white space. "myversion:3" yields
  // nothing because the name has to begin a field, not merely occur in the text.
  const struct {
    const char* comment;
    const char* version;
  } comments[] = {{"timestamp:1\tversion:2.0.0", "2.0.0"}, {"version:1 file:x", "1"}, {"timestamp:1", ""},
                  {"myversion:3", ""}};
  for (const auto& c : comments) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST_F(UpdaterTest, NoUpdateAnswers) {
  LoopbackServer server(endpoint());
  server_url = server.url("");
  // No content, the running version and an older one. Each is a success without an offer, which
  // callers can tell from a failed check.
  for (std::string v : {"", "1.4.13", "1.4.2"}) {
    offered_version = v;
    auto offer = make(server).check();
    ASSERT_TRUE(offer.ok()) << v;
    EXPECT_FALSE(offer->has_value()) << v;
  }
  UpdaterConfig off;
  // No endpoint or key: not configured, which is the default build, no fault.
  const auto unconfigured = Updater(off).check();
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_TRUE(unconfigured.error().is_expected());
}

TEST(CrashReporter, SendsToTheServiceOnlyWhenConfigured) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse{200, "{}"}; });
  CrashReporter reporter(server.url("/api/report"), RELEASE());
  EXPECT_TRUE(reporter.send("error", "worker died", {{"operation", "select"}}));
  // send() has returned true on the service's answer, so the request is already recorded and no
  // waiting is needed.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/report");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["release"], std::string("veltrane@") + VELTRANE_VERSION);
  EXPECT_EQ(body["level"], "error");
  EXPECT_EQ(body["message"], "worker died");
  EXPECT_EQ(body["extra"]["operation"], "select");

  // An empty address turns reporting off, and send() then returns false.
  CrashReporter off("", RELEASE());
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.send("error", "nowhere"));
  // A service that refuses, or is not there, is a failed send (not a hang).
  LoopbackServer refusing([](const LoopbackRequest&) { return LoopbackResponse{500, ""}; });
  EXPECT_FALSE(CrashReporter(refusing.url("/"), RELEASE()).send("error", "x"));
  // The server is gone when the lambda returns, which leaves an address where nothing listens any
  // more.
  std::string dead_url = [] {
    LoopbackServer gone([](const LoopbackRequest&) { return LoopbackResponse{}; });
    return gone.url("/");
  }();
  EXPECT_FALSE(CrashReporter(dead_url, RELEASE()).send("error", "x", {}, std::chrono::milliseconds(500)));
}

TEST(CrashReporter, PageReportsGoOutUnderThePagesReleaseWithSecretsMasked) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse{200, "{}"}; });
  CrashReporter reporter(server.url("/api/report"), RELEASE());
  // The secrets sit in three places: in the user part of a URL, under a key called password, and
  // inside a text as token=. The numbers 3 and 7 must come through unchanged.
  PageCrashReport report{"error", "TypeError: x is undefined", "veltrane-app@1.2.3_linux_x64", "production",
                         {{"connection", {{"url", "postgres://ann:hunter2@db/shop"}, {"password", "hunter2"}, {"rows", 3}}},
                          {"steps", {"token=abc123", 7}}}};
  // The last argument replaces the reporter's own release for this one report.
  ASSERT_TRUE(reporter.send("error", report.message, page_report_extra(report), std::chrono::seconds(2), report.release));
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["release"], "veltrane-app@1.2.3_linux_x64");
  EXPECT_EQ(body["extra"]["source"], "page");
  const auto& contexts = body["extra"]["contexts"];
  EXPECT_EQ(contexts["connection"]["url"], "postgres://ann:***@db/shop");
  EXPECT_EQ(contexts["connection"]["password"], "***");
  EXPECT_EQ(contexts["connection"]["rows"], 3);
  EXPECT_EQ(contexts["steps"], nlohmann::json::array({"token=***", 7}));
  // Searching the whole body would find the password in any other field it had been copied to.
  EXPECT_EQ(body.dump().find("hunter2"), std::string::npos);

  // A page can attach anything: one text is cut as a log line is, and contexts
  // beyond one event's worth are left out while the report still goes.
  report.contexts = {{"row", std::string(100 * 1024, 'x')}};
  // 102,400 characters go in, and fewer than 5000 may remain.
  EXPECT_LT(page_report_extra(report)["contexts"]["row"].get<std::string>().size(), 5000u);
  report.contexts = {{"rows", nlohmann::json::array()}};
  // Twenty texts of 4000 characters make 80,000 together. At that size the contexts are replaced
  // by a note, not shortened.
  for (int i = 0; i < 20; ++i) report.contexts["rows"].push_back(std::string(4000, 'x'));
  EXPECT_EQ(page_report_extra(report)["contexts"], nlohmann::json({{"omitted", "the contexts were too large to send"}}));
}

TEST(CrashReporter, FatalErrorIsReportedAndExitsWith101) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse{200, "{}"}; });
  std::string url = server.url("/fatal");
  // The block runs in a child process while the server stays in this one, so the report can be
  // read below after fatal() has ended the child. It must have been sent before the exit. The last
  // argument is matched against the child's stderr.
  EXPECT_EXIT(
      {
        start_crash_reporting(url, RELEASE());
        veltrane::fatal("Failed to setup app: error encountered during setup hook: boom");
      },
      ::testing::ExitedWithCode(101), "Failed to setup app");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["message"], "Failed to setup app: error encountered during setup hook: boom");
  EXPECT_EQ(body["release"], RELEASE());
}
