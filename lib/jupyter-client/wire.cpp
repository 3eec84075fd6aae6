/*
 * Converts between a WireMessage and its frames. Both directions compute the signature over the
 * JSON parts in the order header, parent_header, metadata, content, so that order must stay the
 * same in both.
 */
#include "jupyter-client/wire.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace jupyter_client {

std::vector<std::string> WireMessage::into_packets() && {
  std::vector<std::string> parts;
  parts.reserve(4);
  parts.push_back(std::move(header));
  parts.push_back(std::move(parent_header));
  parts.push_back(std::move(metadata));
  parts.push_back(std::move(content));
  // Signed while `parts` still holds the text; the loop below moves it out.
  std::string sig = SignComputable::signature(parts, signer);
  std::vector<std::string> frames;
  frames.reserve(6);
  frames.emplace_back(DELIMITER);
  frames.push_back(std::move(sig));
  for (auto& p : parts) frames.push_back(std::move(p));
  return frames;
}

bool failed_frame_checks(const veltrane::Error& error) {
  const std::string text = error.display();
  // Failures are recognised by their text, so from_raw_response must return exactly these
  // constants.
  return text == kNoDelimiter || text == kBadSignature || text == kMalformed;
}

veltrane::Result<WireMessage> WireMessage::from_raw_response(std::vector<std::string> frames, Signer signer) {
  const auto delim = std::find(frames.begin(), frames.end(), DELIMITER);
  if (delim == frames.end()) return veltrane::Error::generic(kNoDelimiter);
  const auto sig_at = delim + 1;
  if (sig_at == frames.end()) return veltrane::Error::generic(kMalformed);
  const std::string received = veltrane::lossy_utf8(*sig_at);

  const auto first = sig_at + 1;
  // Takes at most four parts. With one identity, delimiter, signature, four parts and one buffer,
  // five frames follow the signature and the fifth is left out.
  const auto count = std::min<ptrdiff_t>(frames.end() - first, 4);
  std::vector<std::string> parts(std::make_move_iterator(first), std::make_move_iterator(first + count));
  if (!signatures_equal(received, SignComputable::signature(parts, signer)))
    return veltrane::Error::generic(kBadSignature);
  // Tested after the signature, so a short message reports kMalformed only if its signature
  // matches the parts present.
  if (parts.size() < 4) return veltrane::Error::generic(kMalformed);
  return WireMessage{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(parts[3]),
                     std::move(signer)};
}

}  // namespace jupyter_client
