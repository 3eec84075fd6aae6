// A kernel's multipart message as it comes off the socket: frames (one per
// line of the input) checked and split, then decoded by message type into
// what the front end receives. A signature frame that reads "SIGN" is
// replaced by the right signature of the four frames after it, so the
// decoder behind the check is reached too. What the front end receives must
// be JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jupyter-client/responses.hpp"
#include "jupyter-client/signatures.hpp"
#include "jupyter-client/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const jupyter_client::Signer kSigner("fuzz-key");
  std::vector<std::string> frames;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const size_t nl = rest.find('\n');
    frames.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto delim = std::find(frames.begin(), frames.end(), jupyter_client::DELIMITER);
  if (delim != frames.end() && delim + 1 != frames.end() && delim[1] == "SIGN") {
    const auto first = delim + 2;
    const auto count = std::min<ptrdiff_t>(frames.end() - first, 4);
    delim[1] = jupyter_client::SignComputable::signature(std::vector<std::string>(first, first + count), kSigner);
  }
  auto message = jupyter_client::WireMessage::from_raw_response(std::move(frames), kSigner);
  if (!message) return 0;
  const auto decoded = jupyter_client::into_response(std::move(*message));
  (void)jupyter_client::item_payload(decoded).dump();
  (void)jupyter_client::debug(decoded);
  if (decoded && *decoded) {
    // The page parses this text: it must be JSON.
    const std::string text = jupyter_client::to_json_text(**decoded);
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
      std::fprintf(stderr, "decoded message is not JSON: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}
