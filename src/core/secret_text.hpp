// Masking of credentials in free text bound for log records and crash
// reports: the password of a URL's user part, and the value
// after a password-, secret-, token- or key-like name ("password=...",
// "'token': '...'", "IDENTIFIED BY '...'", "<password>...</password>").
// Everything else is kept as it is. The cost grows linearly with the text,
// whose length a server, a worker or the page decides.
#pragma once

#include <string>
#include <string_view>

namespace veltrane {

std::string mask_credentials(std::string_view text);

}  // namespace veltrane
