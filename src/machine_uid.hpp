// The machine's id, which the front end sends with its telemetry: the
// systemd/D-Bus machine-id file, trimmed. Read anew on every call.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace veltrane {

// The first line of the first readable file among `paths`, without the
// whitespace and double quotes around it. Fails with a message when none
// can be read.
Result<std::string> get_machine_id_from(const std::vector<std::string>& paths);

// get_machine_id_from("/etc/machine-id", "/var/lib/dbus/machine-id").
Result<std::string> get_machine_id();

// get_machine_id, any failure becoming "Could not get machine uid.".
Result<std::string> get_machine_uid();

}  // namespace veltrane
