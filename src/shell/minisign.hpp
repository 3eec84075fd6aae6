// Verification of minisign (Ed25519) signatures with libsodium: the legacy
// "Ed" form (the file signed as is) and the pre-hashed "ED" form
// (BLAKE2b-512 of the file signed); the trusted comment is checked too.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace veltrane::shell {

// `public_key` is a minisign public-key file, or its base64 text, or the
// bare base64 key line. `signature` is a .minisig file, or its base64 text.
// Gives the verified trusted comment.
Result<std::string> verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data);

// The value of the "version:" field of a trusted comment whose fields are
// separated by tabs or spaces ("timestamp:1700000000\tversion:1.5.0"); empty
// when there is none.
std::string signed_version(std::string_view trusted_comment);

}  // namespace veltrane::shell
