#include "base/open_files.h"

#include <sys/resource.h>
#include <cerrno>
#include <cstring>

namespace vigla {

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(ErrorCode::kInternal, std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return Status::Ok();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(ErrorCode::kInternal, std::string("setrlimit: ") + std::strerror(errno));
  }
  return Status::Ok();
}

}  // namespace vigla
