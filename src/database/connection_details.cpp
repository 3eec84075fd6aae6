/*
 * Derives the load form of a connection from its create form, and writes both forms as debug text.
 * One template, record_debug, serves the four plain records: it walks the members that the JSON
 * description lists and lets the append_value overloads format each by its type. Secrets are
 * masked there by key name, so the JSON description and kSecretKeys together decide what a log
 * line shows. The unions add the name of their kind around the record's text.
 */
#include "database/connection_details.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/debug_string.hpp"

namespace veltrane::database {

ConnectDetailsLoad ConnectDetailsLoad::from(const ConnectDetailsCreate& details, std::string user) {
  ConnectDetailsLoad load;
  load.name = details.name;
  load.database = details.database;
  load.host = details.host;
  load.port = details.port;
  load.user = std::move(user);
  // Presence decides, not content: a password of "" still gives true.
  load.has_password = details.password.has_value();
  load.variant = details.variant;
  load.has_ssl_password = details.sslpassword.has_value();
  load.sslmode = details.sslmode;
  load.sslkey = details.sslkey;
  load.sslcert = details.sslcert;
  load.sslrootcert = details.sslrootcert;
  load.ssh_tunnel_enabled = details.ssh_tunnel_enabled;
  load.ssh_host = details.ssh_host;
  load.ssh_port = details.ssh_port;
  load.ssh_user = details.ssh_user;
  load.has_ssh_password = details.ssh_password.has_value();
  load.ssh_private_key_path = details.ssh_private_key_path;
  load.has_ssh_private_key_passphrase = details.ssh_private_key_passphrase.has_value();
  return load;
}

namespace {

// Keys whose values are secrets, in whichever record they appear.
constexpr std::array<std::string_view, 4> kSecretKeys = {"password", "sslpassword", "ssh_password",
                                                         "ssh_private_key_passphrase"};

// The match is on the exact key, so a new secret member must be added to kSecretKeys or its text
// is printed in full. Flags such as has_password do not match and show their true or false.
bool is_secret(std::string_view key) {
  for (auto k : kSecretKeys)
    if (k == key) return true;
  return false;
}

void append_value(std::string& out, const std::string& v) { out += debug_quoted(v); }
void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_value(std::string& out, uint16_t v) { out += std::to_string(v); }

// The overloads for plain values must stay above this template: they are found by ordinary lookup
// where it is defined, since argument-dependent lookup does not search this namespace for standard
// or built-in types. A port of 22 becomes Some(22), an absent one None.
template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *v);
  out += ")";
}

// Every member of a declared record, in declaration order.
template <class T>
std::string record_debug(const T& v) {
  // The null pointer only selects the json_record overload by its type.
  const auto desc = json_record(static_cast<T*>(nullptr));
  std::string out(desc.name);
  out += " {";
  bool first = true;
  std::apply(
      [&](const auto&... fields) {
        auto one = [&](const auto& f) {
          // The first member follows the brace with a space and later ones a comma, as in { name:
          // "a", path: "b", has_password: true }.
          out += first ? " " : ", ";
          first = false;
          out += f.key;
          out += ": ";
          const auto& member = v.*(f.member);
          using M = std::decay_t<decltype(member)>;
          // Only optional texts are compared with the secret keys; a secret declared as a plain
          // string would pass unmasked. An absent secret falls through and shows as None.
          if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (member && is_secret(f.key)) {
              out += "Some(<redacted>)";
              return;
            }
          }
          append_value(out, member);
        };
        (one(fields), ...);
      },
      desc.fields);
  out += " }";
  return out;
}

// Indexed by the position in the details unions, so the order must follow DetailsIndex, with
// Sqlite at 2 and Duckdb at 3; ConnectionType has these two the other way round.
constexpr std::array<std::string_view, 5> kVariantNames = {"Postgresql", "Mysql", "Sqlite", "Duckdb", "Chdb"};

template <class Var>
std::string union_debug(const Var& value) {
  // The kind comes from the index because the payload type cannot tell it: Postgresql and Mysql
  // hold the same record, and so do the three file kinds.
  return std::visit([&](const auto& payload) {
    return std::string(kVariantNames[value.index()]) + "(" + record_debug(payload) + ")";
  }, value);
}

}  // namespace

std::string debug_string(const ConnectDetailsLoad& details) { return record_debug(details); }
std::string debug_string(const ConnectDetailsLoadFile& details) { return record_debug(details); }
std::string debug_string(const ConnectDetailsCreate& details) { return record_debug(details); }
std::string debug_string(const ConnectDetailsCreateFile& details) { return record_debug(details); }
std::string debug_string(const DbConnectDetailsLoad& details) { return union_debug(details.value); }
std::string debug_string(const DbConnectDetailsCreate& details) { return union_debug(details.value); }
// Written by hand because append_value has no overload for the nested union; the key reads conn_id
// here but connId in JSON.
std::string debug_string(const DbConnectDetailsWithId& details) {
  return "DbConnectDetailsWithId { conn_id: " + debug_quoted(details.conn_id) +
         ", details: " + debug_string(details.details) + " }";
}

}  // namespace veltrane::database
