// Each test talks to one of the services that scripts/test-services.sh
// starts, the way the application will: a missing service is a failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <libpq-fe.h>
#include <libsecret/secret.h>
#include <libssh2.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/service_env.hpp"

namespace {

using veltrane::testing::env;

TEST(TestServices, PostgresAnswersAQueryOverTls) {
  // sslmode=require makes libpq fail the connection instead of falling back to plaintext.
  std::string conninfo = "host=" + env("VELTRANE_TEST_PG_HOST") + " port=" + env("VELTRANE_TEST_PG_PORT") +
                         " user=" + env("VELTRANE_TEST_PG_USER") + " dbname=" + env("VELTRANE_TEST_PG_DB") +
                         " sslmode=require";
  // PQconnectdb returns a connection object even when connecting fails, and it must still go to
  // PQfinish. The unique_ptr does that also when an ASSERT returns early.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(PQsslInUse(conn.get()), 1);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "select 40 + 2"), PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  // PQexec returns values in text form, hence the comparison with the string "42".
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "42");
}

TEST(TestServices, MariadbAcceptsTheTcpTestUser) {
  MYSQL* my = mysql_init(nullptr);
  ASSERT_NE(my, nullptr);
  unsigned port = std::stoul(env("VELTRANE_TEST_MYSQL_PORT"));
  // On Unix the client library takes the host name "localhost" to mean the local socket, so the
  // TCP path depends on the host variable holding an address such as 127.0.0.1.
  ASSERT_NE(mysql_real_connect(my, env("VELTRANE_TEST_MYSQL_HOST").c_str(), env("VELTRANE_TEST_MYSQL_USER").c_str(),
                               env("VELTRANE_TEST_MYSQL_PASSWORD").c_str(), env("VELTRANE_TEST_MYSQL_DB").c_str(),
                               port, nullptr, 0),
            nullptr)
      << mysql_error(my);
  ASSERT_EQ(mysql_query(my, "select 6 * 7"), 0) << mysql_error(my);
  // The whole result is buffered in the client, and row points into it, so it is freed only after
  // the comparison.
  MYSQL_RES* res = mysql_store_result(my);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "42");
  mysql_free_result(res);
  mysql_close(my);
}

// Owns one blocking TCP connection and the SSH session on top of it. The constructor records
// connect and handshake failures instead of reporting them, so callers check ready() before they
// authenticate.
class SshSession {
 public:
  SshSession() {
    libssh2_init(0);
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(env("VELTRANE_TEST_SSH_PORT"))));
    inet_pton(AF_INET, env("VELTRANE_TEST_SSH_HOST").c_str(), &addr.sin_addr);
    connected_ = connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    session_ = libssh2_session_init();
    // The handshake needs a connected socket. When connect fails, handshake_ keeps its initial -1
    // and ready() stays false.
    if (connected_) handshake_ = libssh2_session_handshake(session_, sock_);
  }
  ~SshSession() {
    // The disconnect message travels over the socket and needs the session, so the session is
    // freed after it and the socket closed last.
    libssh2_session_disconnect(session_, "bye");
    libssh2_session_free(session_);
    close(sock_);
  }
  bool ready() const { return connected_ && handshake_ == 0; }
  LIBSSH2_SESSION* get() { return session_; }

 private:
  int sock_ = -1;
  bool connected_ = false;
  int handshake_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
};

// Each block opens its own connection because authentication state belongs to the session: the
// wrong password has to be tried on one that has not already been accepted.
TEST(TestServices, SshdAcceptsPasswordAndEd25519Key) {
  {
    SshSession s;
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(libssh2_userauth_password(s.get(), env("VELTRANE_TEST_SSH_USER").c_str(),
                                        env("VELTRANE_TEST_SSH_PASSWORD").c_str()),
              0);
  }
  {
    SshSession s;
    ASSERT_TRUE(s.ready());
    std::string key = env("VELTRANE_TEST_SSH_KEY");
    // With a null public key path, libssh2 derives the public key from the private key file.
    EXPECT_EQ(libssh2_userauth_publickey_fromfile(s.get(), env("VELTRANE_TEST_SSH_USER").c_str(), nullptr,
                                                  key.c_str(), env("VELTRANE_TEST_SSH_KEY_PASSPHRASE").c_str()),
              0);
  }
  {
    SshSession s;
    ASSERT_TRUE(s.ready());
    EXPECT_NE(libssh2_userauth_password(s.get(), env("VELTRANE_TEST_SSH_USER").c_str(), "wrong"), 0);
  }
}

TEST(TestServices, SecretServiceStoresAndReadsASecret) {
  env("DBUS_SESSION_BUS_ADDRESS");
  // The entry with the null name ends the attribute list. SECRET_SCHEMA_NONE makes lookups match
  // the schema name as well as the attributes.
  static const SecretSchema schema = {"io.veltrane.test-services",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // The attributes are passed as name and value pairs closed by a nullptr. The secret holds a
  // two-byte UTF-8 character, so the round trip covers non-ASCII text too.
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "probe", "s3cr\xC3\xA9t", nullptr,
                                         &error, "service", "veltrane-test", "account", "probe", nullptr))
      << (error ? error->message : "");
  // The lookup returns null both on an error and when nothing matches. In the second case error
  // stays null, which the message below allows for.
  gchar* value = secret_password_lookup_sync(&schema, nullptr, &error, "service", "veltrane-test", "account",
                                             "probe", nullptr);
  ASSERT_NE(value, nullptr) << (error ? error->message : "");
  EXPECT_STREQ(value, "s3cr\xC3\xA9t");
  secret_password_free(value);
  // Clearing returns true only if an item was removed, so this checks the deletion as well as
  // tidying the keyring.
  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &error, "service", "veltrane-test", "account", "probe",
                                         nullptr));
}

TEST(TestServices, XvfbShowsAWindow) {
  env("DISPLAY");
  // Unlike gtk_init, this returns false when no display can be opened, so the test fails instead
  // of the process exiting.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  // Polls up to 200 times with 10 ms pauses, about 2 seconds in all, and handles pending events in
  // each round. It stops as soon as the window is mapped.
  for (int i = 0; i < 200 && !gtk_widget_get_mapped(window); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
  }
  EXPECT_TRUE(gtk_widget_get_mapped(window));
  gtk_widget_destroy(window);
}

TEST(TestServices, DockerRunsTheLocalImage) {
  // stdin reaches the container and its stdout comes back, as connectors need.
  std::string cmd = "echo hello | docker run --rm -i --network none " + env("VELTRANE_TEST_DOCKER_IMAGE") +
                    " sh -c 'read line; echo got:$line' 2>&1";
  // The single quotes keep the host shell from expanding $line, so the container's shell does it.
  // 2>&1 stands outside them and applies to docker itself, whose error text then lands in out and
  // shows up in a failed comparison.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::array<char, 256> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  EXPECT_EQ(out, "got:hello\n");
}

}  // namespace
