// Runs the application-context builder on a thread of its own with an 8 MiB
// stack and waits for it: the builder materialises the whole compiled-in
// configuration at once.
#pragma once

#include "shell/app_context.hpp"

namespace veltrane::shell {

// Ends the process (status 101) when the thread cannot be created.
AppContext build_app_context_on_large_stack();

}  // namespace veltrane::shell
