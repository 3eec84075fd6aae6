// The keyword/value list handed to libpq for a connection.
#include <gtest/gtest.h>

#include "pg/connection/raw.hpp"

namespace veltrane::pg {
namespace {

// The result is compared as an ordered vector of pairs, so a changed order fails just as a changed
// value does. The port must come out as text, 6543 as "6543".
TEST(PgConnectionKeywords, SecretsOnlyWhenGiven) {
  ConnectParams bare;
  bare.database = "db";
  bare.host = "h";
  bare.port = 6543;
  bare.user = "u";
  using KV = std::vector<std::pair<std::string, std::string>>;
  // Unset password, sslmode, sslkey, sslcert and sslrootcert leave no entry, but sslpassword is
  // still listed, as "0", when none was given.
  EXPECT_EQ(connection_keywords(bare),
            (KV{{"dbname", "db"}, {"host", "h"}, {"port", "6543"}, {"user", "u"}, {"sslpassword", "0"}}));

  ConnectParams full = bare;
  // Once set, the optional values sit between user and sslpassword, and "keypw" takes the place of
  // "0".
  full.password = "pw";
  full.sslpassword = "keypw";
  full.sslmode = "verify-full";
  full.sslkey = "k.pem";
  full.sslcert = "c.pem";
  full.sslrootcert = "ca.pem";
  EXPECT_EQ(connection_keywords(full), (KV{{"dbname", "db"},
                                           {"host", "h"},
                                           {"port", "6543"},
                                           {"user", "u"},
                                           {"password", "pw"},
                                           {"sslmode", "verify-full"},
                                           {"sslkey", "k.pem"},
                                           {"sslcert", "c.pem"},
                                           {"sslrootcert", "ca.pem"},
                                           {"sslpassword", "keypw"}}));
}

}  // namespace
}  // namespace veltrane::pg
