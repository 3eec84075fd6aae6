// The kestrun program with the real engine, driven through its standard
// streams: start-up from the environment, a database directory with a
// MergeTree table read in the formats the application uses, a Parquet file
// read back with DuckDB, empty output versus none, engine errors and the
// replacement of the named collections. Each engine start takes about half a
// second, so requests are batched into few runs.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chdb_lib/lib.hpp"
#include "sql_sanitize/clickhouse_literal.hpp"
#include "support/build_paths.hpp"
#include "support/chdb_reply_lines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace chdb_lib;

const char kEmptyDocument[] = "<clickhouse><named_collections></named_collections></clickhouse>";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KestrunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrun_engine_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Exit {
    int status;
    std::string out;
    std::string err;
    std::vector<ChdbWorkerResponse> replies;
  };

  // Runs kestrun with `env` (name, value or null to unset) over `input`.
  Exit run(const std::vector<std::pair<const char*, const char*>>& env, const std::string& input) {
    for (const auto& [k, v] : env) {
      if (v) {
        setenv(k, v, 1);
      } else {
        unsetenv(k);
      }
    }
    std::ofstream(dir_ / "in") << input;
    // The engine resolves unknown table names against files of its working
    // directory: keep that one to ourselves.
    const std::string cmd = "cd '" + dir_.string() + "' && '" VELTRANE_BUNDLE_DIR "/kestrun' < in > out 2> err";
    const int rc = std::system(cmd.c_str());
    for (const auto& [k, v] : env) unsetenv(k);
    Exit e{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(dir_ / "out"), read_file(dir_ / "err"), {}};
    std::istringstream lines(e.out);
    for (std::string l; std::getline(lines, l);) {
      if (auto r = parse_response(l)) e.replies.push_back(*r);
    }
    return e;
  }

  static std::string query(const std::string& id, const std::string& sql, const std::string& format,
                           std::optional<bool> in_chunks = std::nullopt) {
    return to_json(ChdbWorkerRequest{id, request::QueryReturn{sql, format, true, in_chunks}}) + "\n";
  }

  fs::path dir_;
};

const ChdbWorkerResponseData& data_of(const ChdbWorkerResponse& r) {
  return std::get<ChdbWorkerResponseData>(r.data);
}

std::optional<std::string> text_of(const ChdbWorkerResponse& r) {
  const auto* d = std::get_if<ChdbWorkerResponseData>(&r.data);
  if (!d) return std::nullopt;
  const auto& out = std::get<response::QueryReturn>(*d).output;
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

TEST_F(KestrunEngine, StartUpFailuresFromTheEnvironment) {
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    int status;
    const char* err;
  } cases[] = {
      {{{"named_collections", nullptr}, {"db_path", "/x"}},
       1,
       "Error: GenericError(\"Missing env var 'named_collections'\")\n"},
      {{{"named_collections", kEmptyDocument}, {"db_path", nullptr}, {"in_memory", nullptr}},
       2,
       "kestrun: Must set in_memory=true or define a path. Got path: None, in_memory: false\n"},
      {{{"named_collections", kEmptyDocument}, {"db_path", nullptr}, {"in_memory", "TRUE"}},
       2,
       "kestrun: Must set in_memory=true or define a path. Got path: None, in_memory: false\n"},
      {{{"named_collections", kEmptyDocument}, {"db_path", nullptr}, {"in_memory", "1"}},
       2,
       "kestrun: Must set in_memory=true or define a path. Got path: None, in_memory: false\n"},
  };
  for (const auto& c : cases) {
    Exit e = run(c.env, "");
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, c.err);
  }
}

TEST_F(KestrunEngine, DatabaseDirectoryTablesFormatsAndFiles) {
  const fs::path db = dir_ / "db";
  fs::create_directories(db);
  const fs::path parquet = dir_ / "numbers.parquet";
  const fs::path nothing = dir_ / "nothing.parquet";
  std::string in;
  in += query(new_request_id(), "SET allow_experimental_object_type = 1; CREATE DATABASE IF NOT EXISTS default "
                                "ENGINE = Atomic; USE default;", "Native");
  in += query(new_request_id(), "CREATE TABLE kt_items (id UInt32, name String) ENGINE = MergeTree ORDER BY id; "
                                "INSERT INTO kt_items VALUES (1, 'one'), (2, 'two\\ttab');", "Native");
  in += query(new_request_id(), "SELECT id, name FROM kt_items ORDER BY id", "JSONCompactStrings");
  in += query(new_request_id(), "SELECT id, name FROM kt_items ORDER BY id", "JSON");
  in += query(new_request_id(), "SELECT id, name FROM kt_items ORDER BY id", "TSV");
  in += query(new_request_id(), "SELECT id FROM kt_items WHERE id > 100", "TSV");           // empty
  in += query(new_request_id(), "SELECT no_such_column FROM kt_items", "TSV");            // error
  in += to_json(ChdbWorkerRequest{new_request_id(), request::QueryToFile{parquet.string(),
      "SELECT number AS n, toString(number) AS s FROM numbers(1000)", "Parquet", true}}) + "\n";
  in += to_json(ChdbWorkerRequest{new_request_id(), request::QueryToFile{nothing.string(),
      "SELECT number FROM numbers(10) WHERE 0", "TSV", true}}) + "\n";
  // With both set, the directory wins.
  Exit e = run({{"named_collections", kEmptyDocument}, {"db_path", db.c_str()}, {"in_memory", "true"}}, in);
  EXPECT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(e.replies.size(), 10u) << e.out.substr(0, 2000);
  EXPECT_FALSE(std::get<response::WorkerStarted>(data_of(e.replies[0])).error);
  EXPECT_EQ(text_of(e.replies[1]), std::nullopt);  // statements without output: no result
  EXPECT_EQ(text_of(e.replies[2]), std::nullopt);

  const auto compact = nlohmann::json::parse(*text_of(e.replies[3]));
  EXPECT_EQ(compact["meta"], nlohmann::json::parse(R"([{"name":"id","type":"UInt32"},{"name":"name","type":"String"}])"));
  EXPECT_EQ(compact["data"], nlohmann::json::parse(R"([["1","one"],["2","two\ttab"]])"));
  const auto objects = nlohmann::json::parse(*text_of(e.replies[4]));
  EXPECT_EQ(objects["data"], nlohmann::json::parse(R"([{"id":1,"name":"one"},{"id":2,"name":"two\ttab"}])"));
  EXPECT_EQ(text_of(e.replies[5]), "1\tone\n2\ttwo\\ttab\n");
  EXPECT_EQ(text_of(e.replies[6]), std::string());  // empty output, not none
  const auto* failure = std::get_if<Error>(&e.replies[7].data);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->display().find("no_such_column"), std::string::npos) << failure->display();
  EXPECT_EQ(std::get<response::QueryToFile>(data_of(e.replies[8])).written, std::optional<int8_t>(1));
  EXPECT_EQ(std::get<response::QueryToFile>(data_of(e.replies[9])).written, std::nullopt);
  EXPECT_FALSE(fs::exists(nothing));

  // The Parquet file reads back in DuckDB.
  duckdb_database duck;
  duckdb_connection con;
  ASSERT_EQ(duckdb_open(nullptr, &duck), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(duck, &con), DuckDBSuccess);
  duckdb_result res;
  const std::string sql = "SELECT count(*), sum(n), max(s) FROM read_parquet('" + parquet.string() + "')";
  ASSERT_EQ(duckdb_query(con, sql.c_str(), &res), DuckDBSuccess) << duckdb_result_error(&res);
  EXPECT_EQ(duckdb_value_int64(&res, 0, 0), 1000);
  EXPECT_EQ(duckdb_value_int64(&res, 1, 0), 499500);
  char* max_s = duckdb_value_varchar(&res, 2, 0);
  EXPECT_STREQ(max_s, "999");
  duckdb_free(max_s);
  duckdb_destroy_result(&res);
  duckdb_disconnect(&con);
  duckdb_close(&duck);

  // The table lives in the directory: a new worker reads it back.
  Exit again = run({{"named_collections", kEmptyDocument}, {"db_path", db.c_str()}},
                   query(new_request_id(), "USE default; SELECT count(), max(name) FROM kt_items", "TSV"));
  ASSERT_EQ(again.replies.size(), 2u) << again.out;
  EXPECT_EQ(text_of(again.replies[1]), "2\ttwo\\ttab\n");
}

// Selects asked for in chunks: the output of each chunk goes out as it comes,
// in order, in one reply line; statements the engine does not stream run
// whole; a failure partway ends that same line with the error (a line no
// reader of whole replies takes for a result), so every request gets exactly
// one reply line, and the next query gets only its own output.
TEST_F(KestrunEngine, SelectsAskedInChunksStreamAndStopPartway) {
  const std::string ids[] = {new_request_id(), new_request_id(), new_request_id(), new_request_id(),
                             new_request_id(), new_request_id(), new_request_id(), new_request_id(),
                             new_request_id(), new_request_id()};
  std::string in;
  in += query(ids[0], "SELECT number, toString(number) FROM numbers(300000)", "TSV", true);
  in += query(ids[1], "SELECT number FROM numbers(200000)", "JSONCompactStrings", true);
  in += query(ids[2], "CREATE TABLE kt_t (a UInt8) ENGINE = Memory; INSERT INTO kt_t VALUES (5)", "TSV", true);
  in += query(ids[3], "SELECT a FROM kt_t; SELECT a + 1 FROM kt_t", "TSV", true);
  in += query(ids[4], "SELECT no_such_column FROM kt_t", "TSV", true);
  in += query(ids[5], "SELECT throwIf(number = 250000) FROM numbers(1000000)", "TSV", true);
  in += query(ids[6], "SELECT 42", "TSV", true);
  // 4 GB of output if the Cancel did not stop it: read with it, the Cancel
  // keeps it from running at all.
  in += query(ids[7], "SELECT repeat('x', 99) FROM numbers(40000000)", "TSV", true);
  in += to_json(ChdbWorkerRequest{ids[8], request::Cancel{ids[7]}}) + "\n";
  in += query(ids[9], "SELECT 43", "TSV", true);
  Exit e = run({{"named_collections", kEmptyDocument}, {"in_memory", "true"}}, in);
  EXPECT_EQ(e.status, 0) << e.err;

  std::string numbers;
  for (int i = 0; i < 300000; ++i) numbers += std::to_string(i) + "\t" + std::to_string(i) + "\n";
  std::map<std::string, std::vector<ChdbWorkerResponse>> by_id;
  for (const auto& r : e.replies) by_id[r.id].push_back(r);
  // The lines that are no whole reply: the select that failed partway, its
  // output so far, then its error.
  std::vector<std::string> partway;
  std::istringstream lines(e.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || parse_response(l)) continue;
    const auto reply = veltrane::testing::chdb_reply_of_line(l);
    ASSERT_TRUE(reply) << l.substr(0, 80);
    partway.push_back(reply->id);
    by_id[reply->id].push_back(*reply);
  }
  EXPECT_EQ(partway, (std::vector<std::string>{ids[5]}));
  for (const auto& id : ids) ASSERT_EQ(by_id[id].size(), 1u) << id;
  EXPECT_TRUE(text_of(by_id[ids[0]][0]) == numbers);
  // Several chunks, each its own document, the rows in order across them.
  const std::string compact = *text_of(by_id[ids[1]][0]);
  EXPECT_GT(std::count(compact.begin(), compact.end(), '{'), 2);
  EXPECT_NE(compact.find("[\"199999\"]"), std::string::npos);
  EXPECT_LT(compact.find("[\"1000\"]"), compact.find("[\"100000\"]"));
  // Each chunk one block of at most 8,192 rows, which bounds what the engine
  // holds while the select streams.
  size_t documents = 0;
  for (size_t at = compact.find("\"rows\":"); at != std::string::npos; at = compact.find("\"rows\":", at + 1)) {
    ++documents;
    EXPECT_LE(std::stoul(compact.substr(at + 7, 16)), 8192u);
  }
  EXPECT_GE(documents, 200000u / 8192u);
  EXPECT_EQ(text_of(by_id[ids[2]][0]), std::nullopt);
  EXPECT_EQ(text_of(by_id[ids[3]][0]), "5\n6\n");
  const auto error_of = [&](int i) {
    const auto* failure = std::get_if<Error>(&by_id[ids[i]][0].data);
    return failure ? failure->display() : std::string("no error");
  };
  EXPECT_NE(error_of(4).find("no_such_column"), std::string::npos) << error_of(4);
  EXPECT_NE(error_of(5).find("throwIf"), std::string::npos) << error_of(5);
  EXPECT_EQ(text_of(by_id[ids[6]][0]), "42\n");
  EXPECT_EQ(error_of(7), "The query was cancelled.");
  EXPECT_LT(e.out.size(), size_t{40'000'000});
  EXPECT_TRUE(std::holds_alternative<response::CancelResponse>(data_of(by_id[ids[8]][0])));
  EXPECT_EQ(text_of(by_id[ids[9]][0]), "43\n");
  // One reply line a request, the start reply's besides.
  size_t reply_lines = 0;
  std::istringstream all(e.out);
  for (std::string l; std::getline(all, l);) reply_lines += !l.empty();
  EXPECT_EQ(reply_lines, std::size(ids) + 1);
}

TEST_F(KestrunEngine, NamedCollectionsAreReplacedForTheNextQuery) {
  const std::string first =
      "<clickhouse><named_collections><src_a><url>http://a.example/x.csv</url><format>CSV</format>"
      "<password>p&amp;w&lt;1</password></src_a></named_collections></clickhouse>";
  const std::string second =
      "<clickhouse><named_collections><src_b><url>http://b.example/</url></src_b></named_collections></clickhouse>";
  const std::string list = "SELECT name, source FROM system.named_collections ORDER BY name";
  std::string in;
  // A changed text setting whose value needs quoting, restored as a literal.
  const std::string null_text = "it's a \\ path";
  in += query(new_request_id(), "CREATE DATABASE IF NOT EXISTS kt_other ENGINE = Atomic; USE kt_other; "
                                "SET max_threads = 3; SET format_csv_null_representation = " +
                                    veltrane::sql_sanitize::clickhouse_literal_str(null_text), "Native");
  in += query(new_request_id(), list, "TSV");
  in += to_json(ChdbWorkerRequest{new_request_id(), request::SetNamedCollections{second}}) + "\n";
  in += query(new_request_id(), list, "TSV");
  in += query(new_request_id(),
               "SELECT currentDatabase(), getSetting('max_threads'), getSetting('format_csv_null_representation')",
               "TSVRaw");
  in += to_json(ChdbWorkerRequest{new_request_id(), request::SetNamedCollections{"<clickhouse><named_"}}) + "\n";
  in += query(new_request_id(), list, "TSV");
  in += to_json(ChdbWorkerRequest{new_request_id(), request::SetNamedCollections{kEmptyDocument}}) + "\n";
  in += query(new_request_id(), list, "TSV");
  const fs::path db = dir_ / "db";
  fs::create_directories(db);
  Exit e = run({{"named_collections", first.c_str()}, {"db_path", db.c_str()}}, in);
  EXPECT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(e.replies.size(), 10u) << e.out;
  EXPECT_EQ(text_of(e.replies[2]), "src_a\tCONFIG\n");
  EXPECT_TRUE(std::holds_alternative<response::SetNamedCollectionsSuccess>(data_of(e.replies[3])));
  EXPECT_EQ(text_of(e.replies[4]), "src_b\tCONFIG\n");
  // The session survives the replacement.
  EXPECT_EQ(text_of(e.replies[5]), "kt_other\t3\t" + null_text + "\n");
  // A document the engine cannot read is refused, and the previous one stays.
  EXPECT_TRUE(std::holds_alternative<Error>(e.replies[6].data));
  EXPECT_EQ(text_of(e.replies[7]), "src_b\tCONFIG\n");
  EXPECT_TRUE(std::holds_alternative<response::SetNamedCollectionsSuccess>(data_of(e.replies[8])));
  EXPECT_EQ(text_of(e.replies[9]), std::string());
  // The document's secrets are kept off the disk.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file() && entry.path().filename() != "in") {
      EXPECT_EQ(read_file(entry.path()).find("p&amp;w"), std::string::npos) << entry.path();
      EXPECT_EQ(read_file(entry.path()).find("p&w<1"), std::string::npos) << entry.path();
    }
  }
}

// The settings a session changed come back after a replacement of the named
// collections exactly as they were, whatever their values hold: a tab, line
// feeds, quotes, backslashes, and a value that reads as more settings where
// tabs and line feeds are taken raw (the session stays writable).
TEST_F(KestrunEngine, ChangedSettingsSurviveTheReplacementExactly) {
  const std::pair<std::string, std::string> settings[] = {
      {"format_csv_delimiter", "\t"},
      {"format_custom_row_between_delimiter", "\n---\n"},
      {"format_csv_null_representation", "x\nreadonly\t1"},
      {"format_tsv_null_representation", "it's a \\ \"path\"\\"},
      {"format_custom_field_delimiter", "\\t\\n\r"},
      {"format_template_row_format", "a\\N\tb\\"},
  };
  const auto hex = [](const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  std::string set = "SET readonly = 0";
  std::string read = "SELECT getSetting('readonly')";
  std::string expected = "0";
  for (const auto& [name, value] : settings) {
    set += "; SET " + name + " = " + veltrane::sql_sanitize::clickhouse_literal_str(value);
    read += ", hex(toString(getSetting('" + name + "')))";
    expected += "\t" + hex(value);
  }
  std::string in;
  in += query(new_request_id(), set, "Native");
  in += query(new_request_id(), read, "TSVRaw");
  in += to_json(ChdbWorkerRequest{new_request_id(), request::SetNamedCollections{kEmptyDocument}}) + "\n";
  in += query(new_request_id(), read, "TSVRaw");
  in += query(new_request_id(), "CREATE TABLE kt_after (a UInt8) ENGINE = Memory", "Native");
  const fs::path db = dir_ / "db";
  fs::create_directories(db);
  Exit e = run({{"named_collections", kEmptyDocument}, {"db_path", db.c_str()}}, in);
  EXPECT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(e.replies.size(), 6u) << e.out;
  EXPECT_FALSE(std::holds_alternative<Error>(e.replies[1].data)) << std::get<Error>(e.replies[1].data).display();
  EXPECT_EQ(text_of(e.replies[2]), expected + "\n");
  EXPECT_TRUE(std::holds_alternative<response::SetNamedCollectionsSuccess>(data_of(e.replies[3])));
  EXPECT_EQ(text_of(e.replies[4]), expected + "\n");
  EXPECT_FALSE(std::holds_alternative<Error>(e.replies[5].data)) << std::get<Error>(e.replies[5].data).display();
}

// The one ClickHouse string literal of the app and the worker reads back
// from the engine as the text it was made of, byte for byte (a NUL never
// reaches the engine: the binding refuses it).
TEST_F(KestrunEngine, StringLiteralsReadBackUnchanged) {
  const std::vector<std::string> texts = {"", "O'Brien", "\\", "\\'", "''", "a\nb\tü", "\\n is no line feed",
                                          "\\x41", "`back`ticks\""};
  std::string in;
  for (const auto& t : texts) {
    in += query(new_request_id(), "SELECT hex(" + veltrane::sql_sanitize::clickhouse_literal_str(t) + ")", "TSVRaw");
  }
  Exit e = run({{"named_collections", kEmptyDocument}, {"in_memory", "true"}}, in);
  EXPECT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(e.replies.size(), texts.size() + 1) << e.out;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string hex;
    for (const unsigned char c : texts[i]) {
      static const char digits[] = "0123456789ABCDEF";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(text_of(e.replies[i + 1]), hex + "\n") << texts[i];
  }
}

}  // namespace
