// A home and data directory of their own for a test program that opens SSH
// tunnels, set before any thread reads them (the user's ~/.ssh/known_hosts
// and the app's own file live there), and a debug log in it that the tests
// read back (the records under test are debug ones). At the end it waits
// for the tunnel threads and keeps a copy of the log with the session's
// records.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/log/logger.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_threads.hpp"

namespace veltrane::testing {

class TunnelHome : public ::testing::Environment {
 public:
  // `name` names the home's directory and the kept log; `log_file` is the log's name in the home.
  TunnelHome(std::string name, std::string log_file) : name_(std::move(name)), log_file_(std::move(log_file)) {}

  void SetUp() override {
    home_ = std::make_unique<TempDir>(name_ + "-home");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    std::filesystem::create_directories(home_->path() / ".ssh");
    log::Config config;
    config.to_stdout = false;
    config.level = log::Level::Debug;
    config.file = home() / log_file_;
    ASSERT_TRUE(log::init(config));
  }
  void TearDown() override {
    wait_for_tunnel_threads(home() / log_file_);
    log::shutdown();
    keep_log(home() / log_file_, name_);
  }
  static std::filesystem::path home() { return std::getenv("HOME"); }

 protected:
  std::unique_ptr<TempDir> home_;

 private:
  std::string name_;
  std::string log_file_;
};

}  // namespace veltrane::testing
