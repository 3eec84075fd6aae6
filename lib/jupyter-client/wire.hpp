// One Jupyter message (protocol 5.0) in transit: its four JSON parts and the
// signer it is signed or checked with. Outgoing messages become the frames
// "<IDS|MSG>", signature, header, parent_header, metadata, content; incoming
// multipart messages are checked (delimiter, HMAC in constant time, frame
// count) and split back into the four parts. Pure value transformations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "jupyter-client/signatures.hpp"

namespace jupyter_client {

inline constexpr std::string_view DELIMITER = "<IDS|MSG>";

inline constexpr const char* kNoDelimiter = "cannot find delimiter in response";
inline constexpr const char* kBadSignature = "signatures do not match";
inline constexpr const char* kMalformed =
    "malformed message: expected a signature and four message parts after the delimiter";

// Whether a receive failed because its frames failed the checks (the socket
// did receive them) rather than in the receive itself.
bool failed_frame_checks(const veltrane::Error& error);

struct WireMessage {
  std::string header;
  std::string parent_header;
  std::string metadata;
  std::string content;
  Signer signer;

  // The six frames to send; consumes the message.
  std::vector<std::string> into_packets() &&;
  // Identities before the delimiter are skipped, buffers after the content dropped.
  static veltrane::Result<WireMessage> from_raw_response(std::vector<std::string> frames, Signer signer);
};

}  // namespace jupyter_client
