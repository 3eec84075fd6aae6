// Connection details as the front end sends and receives them: both forms of
// every kind read from JSON and written back, the decoding messages of bad
// input, the create-to-load rule and the masked debug forms.
#include <gtest/gtest.h>

#include <string>

#include "database/connection_details.hpp"

namespace veltrane::database {
namespace {

// Throws nlohmann's parse error on malformed text, so a typo in a case ends the test with an
// exception and cannot pass for a decoding message. Valid JSON of the wrong shape goes through and
// is left for the decoder to reject.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// Reduces a decode to one comparable text. Input that decodes when it should not gives
// "(decoded)", which matches no expected message, so the mismatch shows up as an ordinary failed
// comparison.
template <class T>
std::string read_error(const std::string& text) {
  auto r = json::from_value<T>(parse(text));
  if (r) return "(decoded)";
  return r.error().display();
}

// The 13 optional server members as they are written when none of them was given. The fragment has
// no braces and no comma at either end, so the text put before it must end in a comma and the
// closing brace is added by the user.
constexpr const char* kServerLoadNulls =
    R"("variant":null,"has_ssl_password":null,"sslmode":null,"sslkey":null,"sslcert":null,"sslrootcert":null,)"
    R"("ssh_tunnel_enabled":null,"ssh_host":null,"ssh_port":null,"ssh_user":null,"has_ssh_password":null,)"
    R"("ssh_private_key_path":null,"has_ssh_private_key_passphrase":null)";

// All 19 server members with values, already in the order they are written: 6 required ones, then
// the 13 optional ones. Because of that order the same text serves as input and as expected
// output; moving a member here breaks the round trip.
constexpr const char* kServerLoadFull =
    R"("name":"prod","database":"shop","host":"db.internal","port":5432,"user":"ann","has_password":true,)"
    R"("variant":"x","has_ssl_password":false,"sslmode":"verify-full","sslkey":"k.pem","sslcert":"c.pem",)"
    R"("sslrootcert":"ca.pem","ssh_tunnel_enabled":true,"ssh_host":"bastion","ssh_port":2222,"ssh_user":"ops",)"
    R"("has_ssh_password":true,"ssh_private_key_path":"id_ed25519","has_ssh_private_key_passphrase":false)";

// One load-form input with the kind it must decode to and the text it must be written back as.
struct LoadRoundTrip {
  std::string input;
  // Position of the decoded alternative in the variant, compared with constants such as
  // kPostgresql. It follows the order of the details variant, not that of ConnectionType.
  size_t index;
  std::string written;  // exact compact text
};

// The comparison is on exact text, so it also fixes member order and the writing of none as an
// explicit null. A field added to the load form has to be added to the expected texts here and to
// the null and full fragments above.
TEST(ConnectionDetailsLoad, EveryKindReadsAndWritesBackInMemberOrder) {
  // Ends in a comma on purpose, so that kServerLoadNulls can be appended directly.
  const std::string minimal_server =
      R"("name":"n","database":"d","host":"h","port":1,"user":"u","has_password":false,)";
  // The first mysql case gives its members backwards with the tag last, yet expects the usual
  // order: the order comes from the writer and the tag may stand anywhere. The mysql array has 20
  // elements, the tag and 19 fields. In the cases with extra members, a password sent with the
  // load form is absent from the written text.
  const LoadRoundTrip cases[] = {
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":1,"user":"u","has_password":false})",
       kPostgresql, R"({"type":"postgresql",)" + minimal_server + kServerLoadNulls + "}"},
      {R"({"has_password":false,"user":"u","port":1,"host":"h","database":"d","name":"n","type":"mysql"})", kMysql,
       R"({"type":"mysql",)" + minimal_server + kServerLoadNulls + "}"},
      {std::string(R"({"type":"postgresql",)") + kServerLoadFull + "}", kPostgresql,
       std::string(R"({"type":"postgresql",)") + kServerLoadFull + "}"},
      {R"({"type":"sqlite","name":"local","path":"/data/a.db","has_password":true})", kSqlite,
       R"({"type":"sqlite","name":"local","path":"/data/a.db","has_password":true})"},
      {R"({"path":"b.duckdb","has_password":false,"type":"duckdb","name":"duck"})", kDuckdb,
       R"({"type":"duckdb","name":"duck","path":"b.duckdb","has_password":false})"},
      {R"({"type":"chdb","name":"ch","path":"chdir","has_password":false})", kChdb,
       R"({"type":"chdb","name":"ch","path":"chdir","has_password":false})"},
      // Array form: the tag, then every field in order.
      {R"(["sqlite","local","a.db",true])", kSqlite, R"({"type":"sqlite","name":"local","path":"a.db","has_password":true})"},
      {R"(["mysql","n","d","h",1,"u",false,null,null,null,null,null,null,null,null,null,null,null,null,null])", kMysql,
       R"({"type":"mysql",)" + minimal_server + kServerLoadNulls + "}"},
      // Members of the other form and unknown ones are dropped.
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":1,"user":"u","has_password":false,)"
       R"("password":"s3cret","sslpassword":"s3cret2","colour":"red","ssh_port":null})",
       kPostgresql, R"({"type":"postgresql",)" + minimal_server + kServerLoadNulls + "}"},
      {R"({"type":"duckdb","name":"d","path":"p","has_password":true,"password":"s3cret"})", kDuckdb,
       R"({"type":"duckdb","name":"d","path":"p","has_password":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Decodes from an already parsed value here and from text further down, so both entry points
    // are covered by the same cases.
    auto details = json::from_value<DbConnectDetailsLoad>(parse(c.input));
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->value.index(), c.index);
    EXPECT_EQ(json::to_string(*details), c.written);
    // Reading what was written gives the same text again.
    auto again = json::from_str<DbConnectDetailsLoad>(c.written);
    // The second pass starts from the full written form with its explicit nulls, while many inputs
    // leave those members out. Equal text shows that null and absent decode alike.
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(json::to_string(*again), c.written);
  }
}

// Looks at the decoded fields themselves, since the round trip above would not notice two mistakes
// that cancel out in reading and writing.
TEST(ConnectionDetailsLoad, OptionalMembersKeepNoneAndTheFrontEndsVariant) {
  auto full = json::from_str<DbConnectDetailsLoad>(std::string(R"({"type":"postgresql",)") + kServerLoadFull + "}");
  ASSERT_TRUE(full);
  // std::get throws if another kind was decoded, so a wrong alternative fails the test here
  // instead of giving wrong fields.
  const auto& s = std::get<kPostgresql>(full->value);
  EXPECT_EQ(s.port, 5432);
  EXPECT_EQ(s.ssh_port, std::optional<uint16_t>(2222));
  EXPECT_EQ(s.variant, std::optional<std::string>("x"));
  // A flag that is false is still present. It has to stay distinct from none, which the front end
  // gets as null.
  EXPECT_EQ(s.has_ssl_password, std::optional<bool>(false));

  // Here variant is an explicit null and the other optional members are left out; both must end as
  // none. Port 0 is the low end of u16 and decodes like any other number.
  auto bare = json::from_str<DbConnectDetailsLoad>(
      R"({"type":"mysql","name":"n","database":"d","host":"h","port":0,"user":"","has_password":false,"variant":null})");
  ASSERT_TRUE(bare);
  const auto& b = std::get<kMysql>(bare->value);
  EXPECT_FALSE(b.variant);
  // This tests whether the optional holds a value, not the flag inside it: a decoded false would
  // be present and make the check fail. The same goes for has_ssh_password below.
  EXPECT_FALSE(b.has_ssl_password);
  EXPECT_FALSE(b.has_ssh_password);
  EXPECT_FALSE(b.ssh_port);
  EXPECT_EQ(b.user, "");  // an empty text is present
}

// In the create form the user and the secrets are optional, and the secrets are carried as text
// instead of flags.
TEST(ConnectionDetailsCreate, EveryKindReads) {
  struct Case {
    const char* input;
    size_t index;
  };
  // The first two cases are used again by position after the loop, so new cases belong at the end.
  // The mysql case gives all 19 fields, with its four secrets set to "", "p2", "p3" and "p4", so
  // that swapping two of them while decoding would show.
  const Case cases[] = {
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":5432})", kPostgresql},
      {R"({"type":"mysql","name":"n","database":"d","host":"h","port":3306,"user":"root","password":"",)"
       R"("sslpassword":"p2","ssh_tunnel_enabled":true,"ssh_host":"b","ssh_port":22,"ssh_user":"o",)"
       R"("ssh_password":"p3","ssh_private_key_path":"k","ssh_private_key_passphrase":"p4","variant":"v",)"
       R"("sslmode":"REQUIRED","sslkey":"a","sslcert":"b","sslrootcert":"c"})",
       kMysql},
      {R"({"type":"sqlite","name":"n","path":"a.db","password":"pw"})", kSqlite},
      {R"({"type":"duckdb","name":"n","path":"a.duckdb"})", kDuckdb},
      {R"({"type":"chdb","name":"n","path":"dir","password":null})", kChdb},
      {R"(["chdb","n","dir",null])", kChdb},
      {R"(["postgresql","n","d","h",5432,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       kPostgresql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto details = json::from_value<DbConnectDetailsCreate>(parse(c.input));
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->value.index(), c.index);
    // Every member read lands in its own field: written back, the given
    // members come out unchanged (absent ones as null).
    auto written = json::to_value(*details);
    const auto given = parse(c.input);
    // Array inputs have no keys to look up, so for them only the decode and the kind are checked.
    // For objects the comparison includes the type tag, and at() throws when a given member is
    // missing from the written value.
    if (given.is_object()) {
      for (const auto& [key, value] : given.items()) EXPECT_EQ(written.at(key), value) << key;
    }
  }

  // Dereferenced without a check because the loop has already decoded the same text, and its
  // ASSERT would have left the test on failure.
  auto mysql = json::from_value<DbConnectDetailsCreate>(parse(cases[1].input));
  const auto& m = std::get<kMysql>(mysql->value);
  // An empty password is a given password. Turning it into none would later change has_password
  // from true to false in the load form.
  EXPECT_EQ(m.password, std::optional<std::string>(""));
  EXPECT_EQ(m.ssh_private_key_passphrase, std::optional<std::string>("p4"));
  auto pg = json::from_value<DbConnectDetailsCreate>(parse(cases[0].input));
  // A missing user is accepted here and read as none, whereas the load form answers it with
  // "missing field `user`".
  EXPECT_FALSE(std::get<kPostgresql>(pg->value).user);
}

// Input that is valid JSON but must not decode, with the complete text of the error's display().
struct BadInput {
  const char* input;
  std::string message;
};

TEST(ConnectionDetailsDecoding, LoadFormMessages) {
  // Lists the kinds in the order of the details variant, with sqlite before duckdb. ConnectionType
  // has the two the other way round and needs its own text.
  const std::string kinds = "one of `postgresql`, `mysql`, `sqlite`, `duckdb`, `chdb`";
  // Tags match exactly, with neither case folded nor spaces trimmed. An unknown tag is reported
  // before any missing field, and of several missing fields the earliest in field order is named:
  // without name and host, the answer is `name`. Array lengths leave out the tag, so
  // ["sqlite","n","p"] is reported as length 2 of 3, and the five-element sqlite array as length
  // 4.
  const BadInput cases[] = {
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":1,"has_password":true})",
       "missing field `user`"},
      {R"({"type":"mysql","name":"n","database":"d","host":"h","port":1,"user":"u"})", "missing field `has_password`"},
      {R"({"type":"sqlite","name":"n","path":"p"})", "missing field `has_password`"},
      {R"({"type":"chdb","name":"n","path":"p"})", "missing field `has_password`"},
      {R"({"type":"postgresql","database":"d","port":1,"user":"u","has_password":true})", "missing field `name`"},
      {R"({"type":"PostgreSQL","name":"n"})", "unknown variant `PostgreSQL`, expected " + kinds},
      {R"({"type":" sqlite","name":"n"})", "unknown variant ` sqlite`, expected " + kinds},
      {R"({"name":"n","path":"p","has_password":true})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":"duckdb","name":"n","database":"d","host":"h","port":1,"user":"u","has_password":true})",
       "missing field `path`"},
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":70000,"user":"u","has_password":true})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":-1,"user":"u","has_password":true})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"postgresql","name":"n","database":"d","host":"h","port":"5432","user":"u","has_password":true})",
       "invalid type: string \"5432\", expected u16"},
      {R"({"type":"mysql","name":"n","database":"d","host":"h","port":1,"user":"u","has_password":true,"ssh_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"mysql","name":null,"database":"d","host":"h","port":1,"user":"u","has_password":true})",
       "invalid type: null, expected a string"},
      {R"({"type":"sqlite","name":"n","path":"p","has_password":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"mysql","name":"n","database":"d","host":"h","port":1,"user":"u","has_password":true,"sslmode":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":5,"name":"n"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"("postgresql")", "invalid type: string \"postgresql\", expected internally tagged enum DbConnectDetailsLoad"},
      {"null", "invalid type: null, expected internally tagged enum DbConnectDetailsLoad"},
      {R"(["sqlite","n","p"])", "invalid length 2, expected struct ConnectDetailsLoadFile with 3 elements"},
      {R"(["postgresql","n","d","h",1,"u",true])", "invalid length 6, expected struct ConnectDetailsLoad with 19 elements"},
      {R"(["sqlite","n","p",true,null])", "invalid length 4, expected 3 elements in sequence"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the input is printed because several
  // cases differ in one member only.
  for (const auto& c : cases) EXPECT_EQ(read_error<DbConnectDetailsLoad>(c.input), c.message) << c.input;
}

TEST(ConnectionDetailsDecoding, CreateFormMessages) {
  // The same decoding rules with the create form's own required fields and type names. The
  // password is checked as text here, so false is refused; in the load form a boolean is what
  // has_password takes.
  const BadInput cases[] = {
      {R"({"type":"postgresql","name":"n","database":"d","host":"h"})", "missing field `port`"},
      {R"({"type":"sqlite","name":"n"})", "missing field `path`"},
      {R"({"type":"mysql","name":"n","database":"d","host":"h","port":1,"password":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"type":"Chdb","name":"n","path":"p"})",
       "unknown variant `Chdb`, expected one of `postgresql`, `mysql`, `sqlite`, `duckdb`, `chdb`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum DbConnectDetailsCreate"},
      {R"(["postgresql","n"])", "invalid length 1, expected struct ConnectDetailsCreate with 19 elements"},
      {R"(["duckdb","n","p"])", "invalid length 2, expected struct ConnectDetailsCreateFile with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DbConnectDetailsCreate>(c.input), c.message) << c.input;
}

// ConnectionType is a plain kind without details: a bare string, or an object with the kind as its
// one key and null as the content.
TEST(ConnectionTypeDecoding, KindsInTheirOwnOrder) {
  struct Good {
    const char* input;
    ConnectionType type;
  };
  const Good good[] = {
      {R"("postgresql")", ConnectionType::Postgresql}, {R"("mysql")", ConnectionType::Mysql},
      {R"("duckdb")", ConnectionType::Duckdb},         {R"("sqlite")", ConnectionType::Sqlite},
      {R"("chdb")", ConnectionType::Chdb},             {R"({"duckdb":null})", ConnectionType::Duckdb},
  };
  for (const auto& c : good) {
    auto t = json::from_value<ConnectionType>(parse(c.input));
    ASSERT_TRUE(t) << c.input << ": " << t.error().display();
    EXPECT_EQ(*t, c.type) << c.input;
  }
  // The same kind text sits at different positions of the two orders.
  EXPECT_EQ(static_cast<int>(ConnectionType::Sqlite), 3);
  auto sqlite = json::from_str<DbConnectDetailsLoad>(R"({"type":"sqlite","name":"n","path":"p","has_password":false})");
  ASSERT_TRUE(sqlite);
  // The details variant holds sqlite at 2 while the enum has it at 3. Converting between the two
  // therefore has to go by kind; casting the index would give a different ConnectionType.
  EXPECT_EQ(sqlite->value.index(), 2u);

  const std::string kinds = "one of `postgresql`, `mysql`, `duckdb`, `sqlite`, `chdb`";
  // The number 3 is refused although it is the enum value of Sqlite: kinds are read by text only.
  // In the object form the content must be null, so {"duckdb":1} fails on its content and not on
  // the kind.
  const BadInput bad[] = {
      {R"("SQLite")", "unknown variant `SQLite`, expected " + kinds},
      {R"("")", "unknown variant ``, expected " + kinds},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"duckdb":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_error<ConnectionType>(c.input), c.message) << c.input;
}

// The create text has no type tag, because ConnectDetailsCreate and ConnectDetailsLoad are the
// server payloads inside the tagged details.
struct FromCase {
  const char* create;
  // Passed to from() separately and written as the load form's user, whatever the create text
  // holds.
  const char* user;
  std::string load;  // exact compact text of the payload
};

TEST(ConnectDetailsLoadFrom, SecretsBecomeFlagsAndTheGivenUserIsKept) {
  // The flags follow presence, not content: the first case has an empty sslpassword and still
  // expects has_ssl_password true. Its create text names the user "ignored", but the argument
  // "ann" is what comes out. The last case passes an empty user, which is kept as "" and not
  // replaced.
  const FromCase cases[] = {
      // Every secret present (empty ones too): every flag true.
      {R"({"name":"n","database":"d","host":"h","port":5432,"user":"ignored","password":"pw1","variant":"v",)"
       R"("sslpassword":"","sslmode":"require","sslkey":"k","sslcert":"c","sslrootcert":"r",)"
       R"("ssh_tunnel_enabled":true,"ssh_host":"b","ssh_port":2200,"ssh_user":"o","ssh_password":"pw3",)"
       R"("ssh_private_key_path":"id","ssh_private_key_passphrase":"pw4"})",
       "ann",
       R"({"name":"n","database":"d","host":"h","port":5432,"user":"ann","has_password":true,"variant":"v",)"
       R"("has_ssl_password":true,"sslmode":"require","sslkey":"k","sslcert":"c","sslrootcert":"r",)"
       R"("ssh_tunnel_enabled":true,"ssh_host":"b","ssh_port":2200,"ssh_user":"o","has_ssh_password":true,)"
       R"("ssh_private_key_path":"id","has_ssh_private_key_passphrase":true})"},
      // No secret: false, never none; none stays none elsewhere.
      {R"({"name":"n","database":"d","host":"h","port":3306})", "root",
       R"({"name":"n","database":"d","host":"h","port":3306,"user":"root","has_password":false,"variant":null,)"
       R"("has_ssl_password":false,"sslmode":null,"sslkey":null,"sslcert":null,"sslrootcert":null,)"
       R"("ssh_tunnel_enabled":null,"ssh_host":null,"ssh_port":null,"ssh_user":null,"has_ssh_password":false,)"
       R"("ssh_private_key_path":null,"has_ssh_private_key_passphrase":false})"},
      {R"({"name":"n","database":"d","host":"h","port":1,"password":"","ssh_tunnel_enabled":false})", "",
       R"({"name":"n","database":"d","host":"h","port":1,"user":"","has_password":true,"variant":null,)"
       R"("has_ssl_password":false,"sslmode":null,"sslkey":null,"sslcert":null,"sslrootcert":null,)"
       R"("ssh_tunnel_enabled":false,"ssh_host":null,"ssh_port":null,"ssh_user":null,"has_ssh_password":false,)"
       R"("ssh_private_key_path":null,"has_ssh_private_key_passphrase":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    auto create = json::from_str<ConnectDetailsCreate>(c.create);
    ASSERT_TRUE(create) << create.error().display();
    const ConnectDetailsLoad load = ConnectDetailsLoad::from(*create, c.user);
    const std::string written = json::to_string(load);
    EXPECT_EQ(written, c.load);
    // The first case's sslpassword is not searched for because it is empty, and find("") succeeds
    // at position 0 of any text.
    for (const char* secret : {"pw1", "pw3", "pw4"}) EXPECT_EQ(written.find(secret), std::string::npos);
  }
}

// The id is written as connId beside the details, and the kind stays inside the details object as
// its type member.
TEST(DbConnectDetailsWithId, WritesIdThenDetails) {
  auto details = json::from_str<DbConnectDetailsLoad>(R"({"type":"chdb","name":"n","path":"p","has_password":false})");
  ASSERT_TRUE(details);
  const DbConnectDetailsWithId with_id{"c-1", *details};
  EXPECT_EQ(json::to_string(with_id),
            R"({"connId":"c-1","details":{"type":"chdb","name":"n","path":"p","has_password":false}})");
  const std::vector<DbConnectDetailsWithId> list{with_id};
  EXPECT_EQ(json::to_string(list).front(), '[');
}

// Debug texts may end up in logs, so a secret must not appear in them in either the server or the
// file form, while it stays visible whether one was set.
TEST(ConnectionDetailsDebug, SecretsAreMasked) {
  auto create = json::from_str<DbConnectDetailsCreate>(
      R"({"type":"mysql","name":"n","database":"d","host":"h","port":1,"user":"u","password":"hunter2",)"
      R"("sslpassword":"tls-pass","ssh_password":"ssh-pass","ssh_private_key_passphrase":"key-pass"})");
  ASSERT_TRUE(create);
  auto file = json::from_str<DbConnectDetailsCreate>(R"({"type":"sqlite","name":"n","path":"p","password":"filepw"})");
  ASSERT_TRUE(file);
  const std::string server_debug = debug_string(*create);
  const std::string file_debug = debug_string(*file);
  // Both texts are searched for all five secrets, so a new secret field needs its value added to
  // an input and to this list.
  for (const std::string& debug : {server_debug, file_debug}) {
    for (const char* secret : {"hunter2", "tls-pass", "ssh-pass", "key-pass", "filepw"})
      EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
  }
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // check.
  EXPECT_EQ(server_debug.rfind("Mysql(ConnectDetailsCreate { name: \"n\", ", 0), 0u) << server_debug;
  // The mask stands inside Some, so a given secret can still be told from a missing one, which
  // shows as None.
  EXPECT_NE(server_debug.find("password: Some(<redacted>), variant: None"), std::string::npos) << server_debug;
  EXPECT_NE(server_debug.find("ssh_private_key_passphrase: Some(<redacted>) })"), std::string::npos) << server_debug;
  EXPECT_EQ(file_debug, R"(Sqlite(ConnectDetailsCreateFile { name: "n", path: "p", password: Some(<redacted>) }))");

  // Without secrets the same places show None; the load form shows its flags.
  auto no_secret = json::from_str<ConnectDetailsCreateFile>(R"({"name":"a\"b","path":"p"})");
  ASSERT_TRUE(no_secret);
  EXPECT_EQ(debug_string(*no_secret), R"(ConnectDetailsCreateFile { name: "a\"b", path: "p", password: None })");
  // Built from the mysql input above, whose password and sslpassword are set. has_password is a
  // plain bool and shows as true, while has_ssl_password is optional and shows as Some(true).
  const ConnectDetailsLoad load = ConnectDetailsLoad::from(std::get<kMysql>(create->value), "u");
  EXPECT_NE(debug_string(load).find("port: 1, user: \"u\", has_password: true, variant: None, has_ssl_password: Some(true)"),
            std::string::npos)
      << debug_string(load);
}

}  // namespace
}  // namespace veltrane::database
