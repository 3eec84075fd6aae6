// Start-up placeholder until the desktop shell lands.
#include <cstdio>
int main() {
  std::puts("veltrane " VELTRANE_VERSION);
  return 0;
}
