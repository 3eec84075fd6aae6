// Connection options from saved details and the cell rules that need no
// server: TLS modes, texts sent as typed, the masked debug form, BIT digits.
#include <gtest/gtest.h>

#include "mysql/connection/bind.hpp"
#include "mysql/connection/simple_query_iterator.hpp"
#include "mysql/connection/url.hpp"

namespace veltrane::mysql {
namespace {

database::ConnectDetailsLoad details() {
  database::ConnectDetailsLoad d;
  d.host = "db.example";
  d.port = 3307;
  d.user = "u%41";
  d.database = "";
  return d;
}

TEST(MysqlOptions, TlsModeNamesAreExact) {
  const std::pair<std::optional<std::string>, TlsMode> cases[] = {
      {"DISABLED", TlsMode::Disabled},   {"PREFERRED", TlsMode::Preferred},
      {"REQUIRED", TlsMode::Required},   {"VERIFY_CA", TlsMode::VerifyCa},
      {"VERIFY_IDENTITY", TlsMode::VerifyIdentity},
      {"required", TlsMode::Preferred},  {"", TlsMode::Preferred},
      {std::nullopt, TlsMode::Preferred}, {"verify-full", TlsMode::Preferred},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(tls_mode_from(text), mode) << text.value_or("<none>");
  }
  EXPECT_EQ(static_cast<uint32_t>(TlsMode::Disabled), 1u);
  EXPECT_EQ(static_cast<uint32_t>(TlsMode::VerifyIdentity), 5u);
}

TEST(MysqlOptions, TextsGoAsTypedAndTheTunnelReplacesHostAndPort) {
  auto d = details();
  d.sslkey = "/keys/client%20key.pem";
  d.sslcert = "/keys/client.pem";
  d.sslrootcert = "/keys/ca.pem";
  d.sslmode = "VERIFY_CA";
  auto direct = ConnectionOptions::from(d, std::string("p%41ss%"), false, 0);
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->host, "db.example");
  EXPECT_EQ(direct->port, 3307);
  EXPECT_EQ(direct->user, "u%41");
  EXPECT_EQ(direct->password, "p%41ss%");
  EXPECT_EQ(direct->database, "");
  EXPECT_EQ(direct->ssl_key, "/keys/client%20key.pem");
  EXPECT_EQ(direct->ssl_cert, "/keys/client.pem");
  EXPECT_EQ(direct->ssl_ca, "/keys/ca.pem");
  EXPECT_EQ(direct->ssl_mode, TlsMode::VerifyCa);
  EXPECT_FALSE(direct->unix_socket);
  EXPECT_EQ(direct->client_flags.bits, 2u);
  EXPECT_EQ(direct->client_flags.debug(), "CLIENT_FOUND_ROWS");

  auto tunnelled = ConnectionOptions::from(details(), std::nullopt, true, 40001);
  ASSERT_TRUE(tunnelled);
  EXPECT_EQ(tunnelled->host, "127.0.0.1");
  EXPECT_EQ(tunnelled->port, 40001);
  EXPECT_FALSE(tunnelled->password);
  auto empty = ConnectionOptions::from(details(), std::string(), false, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->password, "");
}

TEST(MysqlOptions, ANulByteIsRefusedWithItsPosition) {
  auto d = details();
  d.user = std::string("a\0b", 3);
  auto options = ConnectionOptions::from(d, std::nullopt, false, 0);
  ASSERT_FALSE(options);
  const auto* error = options.error().get_if<result::ConnectionError>();
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->get_if<result::connection_variants::InvalidCString>(), nullptr);
  EXPECT_EQ(options.error().display(), "nul byte found in provided data at position: 1");
  auto bad_password = ConnectionOptions::from(details(), std::string("\0", 1), false, 0);
  ASSERT_FALSE(bad_password);
  EXPECT_EQ(bad_password.error().display(), "nul byte found in provided data at position: 0");
}

TEST(MysqlOptions, TheDebugFormMasksThePassword) {
  auto options = ConnectionOptions::from(details(), std::string("s3cret-pw"), false, 0);
  ASSERT_TRUE(options);
  const auto text = options->debug();
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  EXPECT_NE(text.find("user: \"u%41\""), std::string::npos) << text;
  EXPECT_NE(text.find("ssl_mode: Some(PREFERRED)"), std::string::npos) << text;
}

TEST(MysqlCells, BitDigitsPaddedToTheColumnLength) {
  const struct {
    std::string bytes;
    uint64_t length;
    std::string text;
  } cases[] = {
      {std::string("\x05", 1), 8, "00000101"},
      {std::string("\x01", 1), 1, "1"},
      {std::string("\x00", 1), 3, "000"},
      {std::string(8, '\xff'), 64, std::string(64, '1')},
      {"", 0, "0"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x02", 9), 2, "10"},  // only the last 8 bytes count
      {std::string("\x07", 1), 2, "111"},                                // longer than the length: not cut
  };
  for (const auto& c : cases) EXPECT_EQ(bit_cell_text(c.bytes, c.length), c.text) << c.text;
}

TEST(MysqlCells, BinaryColumnsAreBlobAndStringTypesWithTheBinaryFlag) {
  EXPECT_TRUE(is_binary_column(field_type::kBlob, column_flags::kBinary));
  EXPECT_TRUE(is_binary_column(field_type::kString, column_flags::kBinary | 0x1));
  EXPECT_FALSE(is_binary_column(field_type::kBlob, 0));
  EXPECT_FALSE(is_binary_column(field_type::kGeometry, column_flags::kBinary));
  EXPECT_FALSE(is_binary_column(field_type::kBit, column_flags::kBinary));
}

}  // namespace
}  // namespace veltrane::mysql
