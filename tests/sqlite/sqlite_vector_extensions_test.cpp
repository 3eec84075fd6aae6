// The vector-search extensions that ship in the bundle, loaded into a real
// database file.
#include <gtest/gtest.h>

#include "sqlite_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/collect_select.hpp"

namespace veltrane::database {
namespace {

using testing::all_rows;
using testing::must_exec;
using testing::must_select;
using Cell = std::optional<std::string>;

TEST(SqliteVectorExtensions, LoadedFromTheBundleAnswerASearch) {
  testing::TempDir dir;
  auto client = testing::open_client(dir.path() / "app.db");
  auto loaded = client.load_vector_extensions(VELTRANE_BUNDLE_DIR);
  ASSERT_TRUE(loaded) << loaded.error().display();

  // Only the presence of one batch is checked, not the version text: it shows that the SQL
  // function is registered before the virtual table is built on the same extensions.
  EXPECT_EQ(must_select(client, "SELECT vss_version()").batches.size(), 1u);
  must_exec(client,
            "CREATE VIRTUAL TABLE items USING vss0(embedding(2));"
            "INSERT INTO items(rowid, embedding) VALUES (1, '[1.0, 0.0]'), (2, '[0.0, 1.0]'), (3, '[0.9, 0.1]');");
  // Against [1.0, 0.0] the squared distances are 0 for row 1, 0.01 + 0.01 = 0.02 for row 3 and 1 +
  // 1 = 2 for row 2. LIMIT 2 therefore leaves rows 1 and 3, nearest first, so the expected order
  // is not the insertion order.
  auto result = must_select(client,
                            "SELECT rowid FROM items WHERE vss_search(embedding, json(?)) LIMIT 2",
                            {Cell("[1.0, 0.0]")});
  EXPECT_EQ(all_rows(result), (std::vector<DbRow>{{Cell("1")}, {Cell("3")}}));

  // Loading is allowed only while the extensions are loaded.
  auto by_sql = veltrane::testing::collect_select(client, "SELECT load_extension('anything')", {});
  ASSERT_FALSE(by_sql);
  // This text is SQLite's refusal when extension loading is switched off. A failed search for a
  // library named 'anything' would read differently, so the comparison proves that the switch is
  // off again.
  EXPECT_EQ(by_sql.error().display(), "not authorized");
}

TEST(SqliteVectorExtensions, MissingLibraryFailsAndForbidsLoadingAgain) {
  testing::TempDir dir;
  auto client = testing::open_client(dir.path() / "app.db");
  // The temporary directory stands in for the bundle and holds no extension library, so the load
  // has to fail.
  auto loaded = client.load_vector_extensions(dir.path().string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), Error::Kind::SqliteError);
  // Only the library's name is looked for, since the rest of the message contains a path that
  // changes from run to run.
  EXPECT_NE(loaded.error().display().find("vector0.so"), std::string::npos) << loaded.error().display();
  // The failed load must switch loading off as well; otherwise an early return would leave SQL on
  // this connection free to load libraries.
  auto by_sql = veltrane::testing::collect_select(client, "SELECT load_extension('anything')", {});
  ASSERT_FALSE(by_sql);
  EXPECT_EQ(by_sql.error().display(), "not authorized");
  // The connection itself is fine.
  EXPECT_EQ(all_rows(must_select(client, "SELECT 1")), (std::vector<DbRow>{{Cell("1")}}));
}

}  // namespace
}  // namespace veltrane::database
