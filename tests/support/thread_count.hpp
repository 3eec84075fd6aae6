// Threads of this process right now (from /proc/self/task), for tests that
// check that work ends without leaving threads behind.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace veltrane::testing {

inline size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace veltrane::testing
