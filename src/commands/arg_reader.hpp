// Reads a command's JSON arguments one key at a time, in parameter order.
// The first argument that fails is the one the call is rejected for; later
// reads do nothing. Failure text:
//   invalid args `KEY` for command `CMD`: REASON
// with REASON a bytes-payload text, a missing-key text or the strict JSON
// reader's message (invalid type, unknown variant, missing field, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"

namespace veltrane::commands {

class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args, bool is_bytes)
      : command_(command), args_(args), is_bytes_(is_bytes) {}

  // A required argument: absent fails; null fails unless T is any JSON.
  template <class T>
  ArgReader& req(std::string_view key, T& out) {
    if (failure_) return *this;
    if (is_bytes_) return bytes_payload(key);
    const nlohmann::json* m = member(key);
    if (!m) return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    decode(key, *m, out);
    return *this;
  }

  // An optional argument: absent and null both give no value.
  template <class T>
  ArgReader& opt(std::string_view key, std::optional<T>& out) {
    if (failure_) return *this;
    if (is_bytes_) return bytes_payload(key);
    const nlohmann::json* m = member(key);
    out.reset();
    if (!m || m->is_null()) return *this;
    T value{};
    if (decode(key, *m, value)) out = std::move(value);
    return *this;
  }

  bool failed() const { return failure_.has_value(); }
  // The whole rejection text (only when failed()).
  const std::string& failure() const { return *failure_; }

 private:
  const nlohmann::json* member(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  template <class T>
  bool decode(std::string_view key, const nlohmann::json& value, T& out) {
    if (auto err = json::read_value(value, out)) {
      fail(key, err->message);
      return false;
    }
    return true;
  }

  ArgReader& bytes_payload(std::string_view key) {
    return fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }

  ArgReader& fail(std::string_view key, const std::string& reason) {
    failure_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
    return *this;
  }

  std::string_view command_;
  const nlohmann::json& args_;
  bool is_bytes_;
  std::optional<std::string> failure_;
};

}  // namespace veltrane::commands
