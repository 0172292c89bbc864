#include "base/random.h"

#include <sys/random.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vigla {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace vigla
