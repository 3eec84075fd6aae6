// The fake Airbyte source image of the import tests and benchmark: the test
// services' busybox image with fake_connector/connector.sh as entry point,
// built with the engine's classic builder and pushed to the services'
// loopback registry (every connector step runs with "--pull always").
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

#include "core/process/child.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace veltrane::testing {

inline std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: start scripts/test-services.sh");
  return v;
}

inline void run_or_throw(process::Command command) {
  auto out = command.output();
  if (!out) throw std::runtime_error(command.program() + ": " + out.error().display());
  if (!out->status.success()) {
    throw std::runtime_error(command.program() + " failed: " + out->stdout_data + out->stderr_data);
  }
}

// Builds and pushes an image named `repository` whose Dockerfile ends with
// `extra_lines`; its reference.
inline std::string build_fake_connector_image(const std::string& repository, const std::string& extra_lines) {
  {
    const std::string name = required_env("VELTRANE_TEST_DOCKER_REGISTRY") + "/veltrane-test/" + repository + ":1";
    TempDir context("etl-image");
    const std::filesystem::path source = VELTRANE_SOURCE_DIR "/tests/etl/fake_connector";
    std::filesystem::copy_file(source / "connector.sh", context.path() / "connector.sh");
    std::ifstream in(source / "Dockerfile.in");
    std::string dockerfile((std::istreambuf_iterator<char>(in)), {});
    dockerfile = std::regex_replace(dockerfile, std::regex("@BASE_IMAGE@"), required_env("VELTRANE_TEST_DOCKER_IMAGE"));
    dockerfile += extra_lines;
    std::ofstream(context.path() / "Dockerfile") << dockerfile;
    process::Command build("docker");
    build.args({"build", "-q", "-t", name, context.path().string()}).env("DOCKER_BUILDKIT", "0");
    run_or_throw(build);
    process::Command push("docker");
    push.args({"push", "-q", name});
    run_or_throw(push);
    return name;
  }
}

// The image as root runs it; built once per process.
inline const std::string& fake_connector_image() {
  static const std::string image = build_fake_connector_image("source-fake", "");
  return image;
}

// The same connector under an account of its own, as many published images
// are.
inline const std::string& fake_connector_image_with_user() {
  static const std::string image = build_fake_connector_image("source-fake-user", "USER 1000:1000\n");
  return image;
}

}  // namespace veltrane::testing
