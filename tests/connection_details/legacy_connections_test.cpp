// Connections saved by earlier versions, listed from real settings-store
// files written into a temp dir: the list's repeats and unreadable forms, the
// two forms of stored details, and the failures that void the whole list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "database/connection_manager.hpp"
#include "database/legacy_connections.hpp"
#include "db/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::database {
namespace {

// The six required server members, without braces or outer commas. The stored details in the cases
// below often hold just these.
const std::string kServer = R"("name":"prod","database":"shop","host":"h","port":5432,"user":"ann","has_password":true)";
// The optional members as nulls. Together with kServer they form what the list writes for details
// that stored only the required members.
const std::string kServerRest =
    R"("variant":null,"has_ssl_password":null,"sslmode":null,"sslkey":null,"sslcert":null,"sslrootcert":null,)"
    R"("ssh_tunnel_enabled":null,"ssh_host":null,"ssh_port":null,"ssh_user":null,"has_ssh_password":null,)"
    R"("ssh_private_key_path":null,"has_ssh_private_key_passphrase":null)";
const std::string kSqlite = R"({"type":"sqlite","name":"local","path":"a.db","has_password":false})";

// Full written text of server details built from kServer. It serves as stored input and as
// expected output, since reading it and writing it back changes nothing.
std::string pg_details(const std::string& type = "postgresql") {
  return R"({"type":")" + type + R"(",)" + kServer + "," + kServerRest + "}";
}
// One element of the written list. The details are inserted as JSON, not as a quoted string, and
// the id is not escaped, so ids in the cases must be free of quotes and backslashes.
std::string entry(const std::string& conn_id, const std::string& details) {
  return R"({"connId":")" + conn_id + R"(","details":)" + details + "}";
}

struct StoreCase {
  const char* what;
  std::string store;     // the file's text; empty: no file at all
  std::string expected;  // the list as compact JSON, or the error's text
};

// Each test gets a fresh fixture, but keys_read is not cleared between several list() calls within
// one test.
class LegacyConnections : public ::testing::Test {
 protected:
  veltrane::testing::TempDir dir;
  std::vector<std::string> keys_read;

  // Throws instead of using ASSERT, which works only in functions returning void; gtest reports
  // the exception as a failure of the test.
  std::shared_ptr<db::SettingsStore> open_store(const std::string& text) {
    const auto path = dir.path() / "store.bin";
    // All cases share one path, so without this a case with empty text would find the file of the
    // case before it. Removing a file that does not exist is no error.
    std::filesystem::remove(path);
    // The stream is a temporary that closes at the end of this statement, so the text is fully on
    // disk before the store opens it.
    if (!text.empty()) std::ofstream(path, std::ios::binary) << text;
    auto store = db::SettingsStore::open(path);
    if (!store) throw std::runtime_error(store.error().display());
    return *store;
  }

  // The store's own reads, with the keys asked for noted down.
  LegacyStoreRead reader(std::shared_ptr<db::SettingsStore> store) {
    // The lambda holds its own share of the store, which keeps it open after the caller's pointer
    // is gone. It also holds this, so it must not outlive the fixture.
    return [this, store](const std::string& key) {
      keys_read.push_back(key);
      return store->get(key);
    };
  }

  // Folds the list and the error into one text, so a case needs only one expected string.
  std::string list(const std::string& store_text) {
    auto r = list_saved_connections_legacy(reader(open_store(store_text)));
    if (!r) return r.error().display();
    return json::to_string(*r);
  }
};

TEST_F(LegacyConnections, ListsSavedConnectionsWithTheirStoredDetails) {
  // A bad list and bad details end differently. One unreadable element empties the whole list
  // without an error, even beside a good one, while missing or unreadable details of a listed id
  // fail the call. Repeats count only when id, name and type all agree: b, a, b gives b, a.
  // Details without a known type are tried as bare server details, giving PostgreSQL even where
  // the list says mysql. {"type":"sqlite","name":"n"} fits neither form, as it lacks path and the
  // server fields.
  const StoreCase cases[] = {
      {"no store file", "", "[]"},
      {"no list key", R"({"db:a":)" + kSqlite + "}", "[]"},
      {"list is an object", R"({"db_connections":{"connId":"a","name":"n","type":"sqlite"},"db:a":)" + kSqlite + "}",
       "[]"},
      {"list is a string", R"({"db_connections":"a"})", "[]"},
      {"list is null", R"({"db_connections":null})", "[]"},
      {"an element lacks its name",
       R"({"db_connections":[{"connId":"a","name":"n","type":"sqlite"},{"connId":"b","type":"sqlite"}],)"
       R"("db:a":)" + kSqlite + R"(,"db:b":)" + kSqlite + "}",
       "[]"},
      {"an element names an unknown kind",
       R"({"db_connections":[{"connId":"a","name":"n","type":"SQLite"}],"db:a":)" + kSqlite + "}", "[]"},
      {"an element has the wrong array length",
       R"({"db_connections":[["a","n"]],"db:a":)" + kSqlite + "}", "[]"},
      {"one element",
       R"({"db_connections":[{"connId":"a","name":"n","type":"sqlite","extra":1}],"db:a":)" + kSqlite + "}",
       "[" + entry("a", kSqlite) + "]"},
      {"array form of an element", R"({"db_connections":[["a","n","sqlite"]],"db:a":)" + kSqlite + "}",
       "[" + entry("a", kSqlite) + "]"},
      {"exact repeats are dropped, order kept",
       R"({"db_connections":[{"connId":"b","name":"n","type":"postgresql"},{"connId":"a","name":"n","type":"sqlite"},)"
       R"({"connId":"b","name":"n","type":"postgresql"}],"db:a":)" + kSqlite + R"(,"db:b":)" + pg_details() + "}",
       "[" + entry("b", pg_details()) + "," + entry("a", kSqlite) + "]"},
      {"same id, other name: two entries of the one details",
       R"({"db_connections":[{"connId":"a","name":"n","type":"sqlite"},{"connId":"a","name":"N","type":"sqlite"}],)"
       R"("db:a":)" + kSqlite + "}",
       "[" + entry("a", kSqlite) + "," + entry("a", kSqlite) + "]"},
      {"same id and name, other type: two entries",
       R"({"db_connections":[{"connId":"a","name":"n","type":"sqlite"},{"connId":"a","name":"n","type":"duckdb"}],)"
       R"("db:a":)" + kSqlite + "}",
       "[" + entry("a", kSqlite) + "," + entry("a", kSqlite) + "]"},
      {"the stored details' kind wins over the list's",
       R"({"db_connections":[{"connId":"a","name":"n","type":"mysql"}],"db:a":)" + kSqlite + "}",
       "[" + entry("a", kSqlite) + "]"},
      {"details without a type are PostgreSQL",
       R"({"db_connections":[{"connId":"a","name":"n","type":"mysql"}],"db:a":{)" + kServer + "}}",
       "[" + entry("a", pg_details()) + "]"},
      {"details of an unknown type with the server fields are PostgreSQL",
       R"({"db_connections":[{"connId":"a","name":"n","type":"mysql"}],"db:a":{"type":"oracle",)" + kServer + "}}",
       "[" + entry("a", pg_details()) + "]"},
      {"bare details in array form",
       R"({"db_connections":[["a","n","postgresql"]],"db:a":["prod","shop","h",5432,"ann",true,)"
       R"(null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "[" + entry("a", pg_details()) + "]"},
      {"mysql details keep their kind",
       R"({"db_connections":[["a","n","postgresql"]],"db:a":)" + pg_details("mysql") + "}",
       "[" + entry("a", pg_details("mysql")) + "]"},
      {"one listed id without details fails the whole list",
       R"({"db_connections":[["a","n","sqlite"],["b","m","sqlite"]],"db:a":)" + kSqlite + "}",
       kLegacyMissingDetails},
      {"details in neither form",
       R"({"db_connections":[["a","n","sqlite"]],"db:a":{"type":"sqlite","name":"n"}})", kLegacyUnexpectedFormat},
      {"details that are not an object",
       R"({"db_connections":[["a","n","sqlite"]],"db:a":"a.db"})", kLegacyUnexpectedFormat},
      {"the first failure is the answer",
       R"({"db_connections":[["a","n","sqlite"],["b","m","sqlite"]],"db:a":42})", kLegacyUnexpectedFormat},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.store), c.expected) << c.what;
}

TEST_F(LegacyConnections, AnEmptyListReadsNoDetails) {
  EXPECT_EQ(list(R"({"db_connections":[],"db:a":)" + kSqlite + "}"), "[]");
  // Exactly one read, of the list itself: db:a is in the store but is not asked for, because no
  // listed id refers to it.
  EXPECT_EQ(keys_read, std::vector<std::string>{kLegacyConnectionsKey});
}

// The two steps behind the list, called separately: finding the ids, then loading the details of
// one id.
TEST_F(LegacyConnections, IdsAndDetailsOnTheirOwn) {
  auto read = reader(open_store(
      R"({"db_connections":[["a","n","chdb"],["a","n","chdb"],{"connId":"b","name":"","type":"duckdb"}],)"
      R"("db:a":{"type":"chdb","name":"ch","path":"dir","has_password":true}})"));
  // The ids come back without an error to check. Entry b has no stored details and is still
  // listed, since this step does not look at them.
  const auto ids = ConnectionManager::_list_saved_connection_ids_legacy(read);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].conn_id, "a");
  EXPECT_EQ(ids[0].type, ConnectionType::Chdb);
  // An empty name is present and therefore valid; a missing one would have emptied the list.
  EXPECT_EQ(ids[1].name, "");
  EXPECT_EQ(ids[1].type, ConnectionType::Duckdb);

  // Takes the bare connection id; the details are found under "db:" followed by that id.
  auto a = ConnectionManager::load_connection_details_legacy(read, "a");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->value.index(), static_cast<size_t>(kChdb));
  auto b = ConnectionManager::load_connection_details_legacy(read, "b");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(Error::Kind::GenericError));
  EXPECT_EQ(b.error().display(), kLegacyMissingDetails);
}

}  // namespace
}  // namespace veltrane::database
