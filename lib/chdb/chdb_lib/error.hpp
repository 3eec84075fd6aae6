// The engine worker's error, shared by the worker program and the
// application's client. One variant, `GenericError`, carrying a text: the
// display text is that text, the debug form `GenericError("text")`.
// Header-only, standard library only (plus the header-only debug quoting).
#pragma once

#include <string>
#include <utility>

#include "core/debug_string.hpp"

namespace chdb_lib {

class Error {
 public:
  struct GenericError {
    std::string message;
  };

  Error(GenericError e) : generic_(std::move(e)) {}  // NOLINT: the only variant
  static Error generic(std::string message) { return Error(GenericError{std::move(message)}); }

  const GenericError& generic_error() const { return generic_; }
  const std::string& message() const { return generic_.message; }

  std::string display() const { return generic_.message; }
  std::string debug() const { return "GenericError(" + veltrane::debug_quoted(generic_.message) + ")"; }

  bool operator==(const Error& other) const { return generic_.message == other.generic_.message; }

 private:
  GenericError generic_;
};

}  // namespace chdb_lib
