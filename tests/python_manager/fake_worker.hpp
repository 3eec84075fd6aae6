// Small stand-in worker programs (Debian's Python) for the protocol's
// failure modes: each test writes the script it needs into a temp folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "core/runtime/runtime.hpp"

namespace veltrane::python_manager::testing {

inline constexpr const char* kFakePrelude = R"(#!/usr/bin/python3
import json, os, sys, time
def send(obj=None, raw=None):
    sys.stdout.write((raw if raw is not None else json.dumps(obj)) + "\n")
    sys.stdout.flush()
def started():
    send({"id": "00000000-0000-4000-8000-000000000000", "data": {"Ok": {"type": "WorkerStarted"}}})
)";

// A temp dir that can also hold fake worker scripts.
class TempDir : public veltrane::testing::TempDir {
 public:
  TempDir() : veltrane::testing::TempDir("veltrane-pm") {}

  // Writes an executable Python script made of the prelude and `body`.
  std::string script(const std::string& name, const std::string& body) const {
    const auto file = path() / name;
    std::ofstream(file) << kFakePrelude << body;
    chmod(file.c_str(), 0755);
    return file.string();
  }
};

}  // namespace veltrane::python_manager::testing
