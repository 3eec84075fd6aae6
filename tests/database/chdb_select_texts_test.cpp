// A chDB select read on the tab-separated road (the chunk format kestrun
// streams a select in when offered) against the same select on the JSON
// road (the text rows), on the real engine: column names and types, every
// cell's text byte for byte, NULLs, empty texts, every byte that is text,
// huge cells, many chunks, and the types that go the JSON road instead;
// bytes that are not UTF-8, which both roads keep; and the road's stream
// stopped by a cancel or by kestrun's death.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "batch_cells.hpp"
#include "core/utf8.hpp"
#include "database/chdb_client.hpp"
#include "database/chdb_json_rows.hpp"
#include "database/chdb_select_output.hpp"
#include "database/database.hpp"
#include "query_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::database {
namespace {

using veltrane::testing::batch_cells;
using veltrane::testing::run;

// The JSON road alone: the text rows, no chunk format offered.
class JsonRoad final : public ChdbOutputSink {
 public:
  Result<void> on_bytes(std::string_view bytes) override { return batcher_.feed(bytes); }
  Result<void> on_end() override { return batcher_.finish(); }
  SelectBatches& result() { return sink_.result; }

 private:
  CollectingSink sink_;
  JsonRowsBatcher batcher_{sink_};
};

// The select's own output, noting whether the chunk format came and how many
// bytes have arrived.
class SelectRoad final : public ChdbOutputSink {
 public:
  std::optional<std::string> chunk_format() const override { return out_.chunk_format(); }
  Result<void> on_chunk_format() override {
    chunks = true;
    return out_.on_chunk_format();
  }
  Result<void> on_bytes(std::string_view bytes) override {
    received += bytes.size();
    return out_.on_bytes(bytes);
  }
  Result<void> on_end() override { return out_.on_end(); }
  SelectBatches& result() { return sink_->result; }

  bool chunks = false;
  std::atomic<size_t> received = 0;

 private:
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  ChdbSelectOutput out_{sink_};
};

class ChdbSelectTexts : public ::testing::Test {
 protected:
  ChdbSelectTexts() {
    auto c = run(ChdbClient::connect((dir.path() / "db").string(), std::nullopt, runtime::CancellationToken(),
                                     ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
    if (!c) throw std::runtime_error(c.error().display());
    client.emplace(std::move(*c));
  }
  Result<void> select(const std::string& sql, std::shared_ptr<ChdbOutputSink> sink,
                      runtime::CancellationToken token = {}) {
    return run(client->run_query_into(sql, std::string(kChdbTextRowsFormat), true, std::move(sink), std::move(token)));
  }

  veltrane::testing::TempDir dir{"chdb-select-texts"};
  std::optional<ChdbClient> client;
};

std::string column_list(const SelectBatches& r) {
  std::string out;
  for (const auto& c : r.columns) out += c.name + " " + c.type.value_or("-") + "\n";
  return out;
}

// The selects of every type and shape, each cell's text byte for byte.
struct TypeCase {
  const char* what;
  std::string sql;
  bool chunks;  // read on the tab-separated road
};
const std::vector<TypeCase>& type_cases() {
  static const std::vector<TypeCase> cases = {
      {"types", R"(SELECT 'a\\b\tc\nd\re\bf\fg' AS s, ['a\\b', 'x\ty', NULL] AS arr, ('q\\', 1) AS tup,
          map('k\\', 'v\t') AS m, [map('a\\', ('b\\', 'c\t'))] AS nest, CAST(NULL AS Nullable(String)) AS n,
          1.5::Float64 AS f, nan AS fn, -inf AS fi, 1e100 AS fe, toFloat32(0.1) AS f32, toInt128(-5) AS i128,
          toUInt256(7) AS u256, toDecimal64(1.5, 3) AS d, true AS b, '2020-01-01'::Date AS dd,
          toDate32('1900-01-01') AS d32, toDateTime('2020-01-01 00:00:00', 'UTC') AS dt,
          toDateTime64('2020-01-01 00:00:00.5', 3, 'UTC') AS d64, toUUID('00000000-0000-0000-0000-000000000001') AS u,
          toIPv4('1.2.3.4') AS ip4, toIPv6('::1') AS ip6, CAST('a\\''' AS Enum8('a\\''' = 1)) AS e,
          toFixedString('ab', 4) AS fs, toLowCardinality('lc\t') AS lc,
          CAST(NULL, 'LowCardinality(Nullable(String))') AS lcn, [toNullable(1), NULL] AS an,
          CAST('{"a":"x\\\\y\\tz"}' AS JSON) AS j, (1.5, 2.5)::Point AS pt, toIntervalDay(3) AS iv)",
       true},
      {"NULL and its look-alikes", R"(SELECT 'ᴺᵁᴸᴸ' AS a, toNullable('ᴺᵁᴸᴸ') AS b, '\\N' AS c, 'NULL' AS d,
          '' AS e, toNullable('') AS f, CAST(NULL AS Nullable(String)) AS g, ['ᴺᵁᴸᴸ'] AS h,
          concat(char(0), '12\\0') AS nul_digits)",
       true},
      {"every byte that is text, alone and inside a text",
       "SELECT number AS n, char(number) AS c, concat('a', char(number), 'b') AS s FROM numbers(128)", true},
      {"names and types that need escapes", "SELECT 1 AS `a\tb`, 2 AS `c\nd`, 3 AS `e\\\\f`, 4 AS `g\\xFFh`, "
                                              "CAST('x' AS Enum8('x\\'y' = 1, 'x' = 2)) AS `é`",
       true},
      {"many chunks", R"(SELECT number, toString(number) AS s,
          if(number % 3 = 0, NULL, repeat('é\t\\', toUInt32(number % 5))) AS t FROM numbers(100000))",
       true},
      {"huge cells", R"(SELECT repeat(concat('ab\\\t\n', toString(number)), 1000000) AS big, 'small' AS small
          FROM numbers(3))",
       true},
      {"no rows", "SELECT 1 AS a, 'x' AS b WHERE 0", true},
      {"a variant", "SELECT CAST('x\\\\' AS Variant(String, Array(String))) AS v, 1 AS n", false},
      {"a dynamic", "SELECT CAST(['x\\\\'] AS Dynamic) AS d FROM numbers(3)", false},
      {"a script", "SELECT 1 AS a; SELECT 2 AS a", false},
      {"wide numbers and tuples", R"(SELECT toInt128('170141183460469231731687303715884105727') AS i128,
          toInt128('-170141183460469231731687303715884105728') AS i128min,
          toUInt256('115792089237316195423570985008687907853269984665640564039457584007913129639935') AS u256,
          toInt256('-57896044618658097711785492504343953926634992332820282019728792003956564819968') AS i256,
          toUInt64(18446744073709551615) AS u64, toInt64(-9223372036854775807) AS i64,
          toDecimal64('123456789.123456789', 9) AS d64, toDecimal128('1.00000000000000000001', 20) AS d128,
          toDecimal256('-0.000000000000000000000000000000000000000000000000000000000000000000000000001', 75) AS d256,
          (1, 'a', toInt128(3)) AS t, tuple(toDecimal32(1.5, 1)) AS t1, CAST((2, 'b'), 'Tuple(n UInt8, s String)') AS named,
          [toUInt256(1), toUInt256(2)] AS au, 1e-320 AS sub, 0.1 + 0.2 AS sum)",
       true},
  };
  return cases;
}

TEST_F(ChdbSelectTexts, TheTabSeparatedRoadGivesTheJsonRoadsTexts) {
  for (const auto& c : type_cases()) {
    SCOPED_TRACE(c.what);
    auto json = std::make_shared<JsonRoad>();
    auto tsv = std::make_shared<SelectRoad>();
    auto by_json = select(c.sql, json);
    auto by_tsv = select(c.sql, tsv);
    ASSERT_EQ(veltrane::testing::outcome_text(by_tsv), veltrane::testing::outcome_text(by_json));
    EXPECT_EQ(tsv->chunks, c.chunks);
    if (!by_json) continue;
    EXPECT_EQ(column_list(tsv->result()), column_list(json->result()));
    const auto want = batch_cells(json->result());
    const auto got = batch_cells(tsv->result());
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) ASSERT_EQ(got[r], want[r]) << "row " << r;
  }
}

// The internal select gives every cell as the select's own road does, the
// engine's text: wide integers and decimals exactly, tuples as tuples.
TEST_F(ChdbSelectTexts, TheInternalSelectGivesTheSelectsTexts) {
  auto opened = run(ChdbClient::connect((dir.path() / "internal").string(), std::nullopt,
                                        runtime::CancellationToken(),
                                        ChdbStartOptions{std::string(VELTRANE_BUNDLE_DIR "/kestrun")}));
  ASSERT_TRUE(opened) << opened.error().display();
  const DbClient db(DbClient::Chdb::of(std::move(*opened)));
  for (const auto& c : type_cases()) {
    SCOPED_TRACE(c.what);
    auto json = std::make_shared<JsonRoad>();
    ASSERT_TRUE(select(c.sql, json));
    auto internal = run(db.select_as_objects(c.sql, {}, runtime::CancellationToken()));
    ASSERT_TRUE(internal) << internal.error().display();
    const auto& columns = json->result().columns;
    EXPECT_EQ(internal->columns, columns);
    const auto rows = batch_cells(json->result());
    ASSERT_EQ(internal->rows.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      TextRowMap want;
      for (size_t i = 0; i < columns.size(); ++i) want.insert_or_assign(columns[i].name, rows[r][i]);
      ASSERT_EQ(internal->rows[r], want) << "row " << r;
    }
  }
  auto wide = run(db.select_as_objects(type_cases().back().sql, {}, runtime::CancellationToken()));
  ASSERT_TRUE(wide) << wide.error().display();
  ASSERT_EQ(wide->rows.size(), 1u);
  const auto cell = [&](const std::string& name) { return wide->rows[0].at(name).value_or("NULL"); };
  EXPECT_EQ(cell("i128"), "170141183460469231731687303715884105727");
  EXPECT_EQ(cell("u256"), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(cell("u64"), "18446744073709551615");
  EXPECT_EQ(cell("d64"), "123456789.123456789");
  EXPECT_EQ(cell("d128"), "1.00000000000000000001");
  EXPECT_EQ(cell("t"), "(1,'a',3)");
}

// Cells that are not UTF-8 keep their bytes on every road, as "0x" and
// their hex, where the engine's JSON documents make every run of such bytes
// one U+FFFD: no two values become one. The engine's own hex() of each
// cell is the reference; UTF-8 cells are their text. A Variant or Dynamic
// column beside them sends the select the JSON road.
TEST_F(ChdbSelectTexts, CellsThatAreNotUtf8KeepTheirBytes) {
  const auto sql = [](const std::string& more) {
    return "SELECT v, hex(v), [v] AS a, hex(toString([v])), concat('x', v, 'y') AS inside, hex(inside)" + more +
           " FROM (SELECT arrayJoin(arrayConcat(arrayMap(x -> char(x), range(256)), [arrayStringConcat(arrayMap(x -> "
           "char(x), range(256)))], arrayMap(h -> unhex(h), ['61FFFE62', '61FF62', 'E282', 'E28241', 'EDA080', "
           "'F0908080', 'F4908080', 'C0AF', 'F8888080', '808080', 'E2828282', 'C38080', 'E24182', 'EDA080EDB080', "
           "'C2C280', 'E282E282', 'F09080', 'FF41', '41E2', 'EFBFBD', 'C3BC']))) AS v)";
  };
  const auto from_hex = [](const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  const auto expected = [&](const std::string& hex) {
    const std::string bytes = from_hex(hex);
    return is_valid_utf8(bytes) ? bytes : binary_text(bytes);
  };
  struct Road {
    const char* what;
    std::string more;  // columns after the six, each the text of v
    bool json;         // the JSON road alone, no chunk format offered
    bool chunks;
  };
  const Road roads[] = {
      {"tab-separated", "", false, true},
      {"the JSON road", "", true, false},
      {"a variant beside", ", CAST(v AS Variant(String, UInt8)) AS var", false, false},
      {"a dynamic beside", ", CAST(v AS Dynamic) AS dyn", false, false},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.what);
    auto json = std::make_shared<JsonRoad>();
    auto road = std::make_shared<SelectRoad>();
    ASSERT_TRUE(r.json ? select(sql(r.more), json) : select(sql(r.more), road));
    EXPECT_EQ(road->chunks, r.chunks);
    const auto rows = batch_cells(r.json ? json->result() : road->result());
    ASSERT_EQ(rows.size(), 257u + 21u);
    std::set<std::string> distinct;
    for (const auto& row : rows) {
      for (size_t cell = 0; cell < 6; cell += 2) {
        ASSERT_TRUE(row[cell] && row[cell + 1]);
        EXPECT_EQ(*row[cell], expected(*row[cell + 1])) << "hex " << *row[cell + 1];
      }
      for (size_t cell = 6; cell < row.size(); ++cell) EXPECT_EQ(row[cell], row[0]) << "hex " << *row[1];
      distinct.insert(*row[0]);
    }
    EXPECT_EQ(distinct.size(), rows.size());
    EXPECT_EQ(*rows[257][0], "0x61fffe62");
    EXPECT_EQ(*rows[258][0], "0x61ff62");
    EXPECT_EQ(*rows[277][0], "\xC3\xBC");
  }
}

// A session that has named a setting of the format may write it otherwise
// (another NULL text): its selects keep the JSON road, NULLs stay null.
TEST_F(ChdbSelectTexts, ASessionThatSetTheFormatKeepsTheJsonRoad) {
  ASSERT_TRUE(run(client->execute_batch("SET format_tsv_null_representation = 'nil'", {})));
  auto road = std::make_shared<SelectRoad>();
  ASSERT_TRUE(select("SELECT CAST(NULL AS Nullable(String)) AS n, 'x' AS s", road));
  EXPECT_FALSE(road->chunks);
  EXPECT_EQ(batch_cells(road->result()), (std::vector<DbRow>{{std::nullopt, "x"}}));
}

// A select stopped while its frames stream: cancelled, the next select
// reads its own output, the rest of the stopped one's walked past; kestrun
// killed, the select fails and nothing hangs.
TEST_F(ChdbSelectTexts, AStreamStoppedMidwayEndsTheSelect) {
  const std::string big = "SELECT number, repeat('x\\ty', 50) AS s FROM numbers(20000000)";
  const auto wait_for_bytes = [](const SelectRoad& road) {
    while (road.received < (4u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  runtime::CancellationToken token;
  auto cancelled = std::make_shared<SelectRoad>();
  auto running = veltrane::testing::start(client->run_query_into(big, std::string(kChdbTextRowsFormat), true, cancelled, token));
  wait_for_bytes(*cancelled);
  token.cancel();
  EXPECT_EQ(running.get(), Error::operation_cancelled_by_user().display());
  EXPECT_TRUE(cancelled->chunks);
  auto next = std::make_shared<SelectRoad>();
  ASSERT_TRUE(select("SELECT 'after' AS a, number FROM numbers(3)", next));
  EXPECT_EQ(batch_cells(next->result()),
            (std::vector<DbRow>{{"after", "0"}, {"after", "1"}, {"after", "2"}}));

  auto killed = std::make_shared<SelectRoad>();
  auto dying = veltrane::testing::start(client->run_query_into(big, std::string(kChdbTextRowsFormat), true, killed, {}));
  wait_for_bytes(*killed);
  ASSERT_EQ(::kill(*client->worker_pid(), SIGKILL), 0);
  EXPECT_NE(dying.get(), "ok");
  EXPECT_FALSE(client->check_connection());
}

}  // namespace
}  // namespace veltrane::database
