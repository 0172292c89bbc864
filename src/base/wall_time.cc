#include "base/wall_time.h"

#include <cstdint>

namespace vigla {

#if defined(__GLIBC__) && __TIMESIZE == 32

// glibc (2.34 and later) exports the 64-bit forms of its time functions on
// every 32-bit system; a build with _TIME_BITS=64 would name them itself,
// but that would also change the time_t of libraries' structures (libzip's
// zip_stat), so only these two calls use them.
struct Timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};
extern "C" int __clock_gettime64(clockid_t clock, Timespec64* now) noexcept;
extern "C" std::tm* __localtime64_r(const int64_t* seconds, std::tm* out) noexcept;

WallTime SystemWallNow() {
  Timespec64 now{};
  __clock_gettime64(CLOCK_REALTIME, &now);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(now.tv_sec) +
                                                                 std::chrono::nanoseconds(now.tv_nsec)));
}

std::tm LocalTime(WallTime t) {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm out{};
  __localtime64_r(&seconds, &out);
  return out;
}

#else

static_assert(sizeof(std::time_t) == 8);

WallTime SystemWallNow() { return std::chrono::system_clock::now(); }

std::tm LocalTime(WallTime t) {
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm out{};
  localtime_r(&seconds, &out);
  return out;
}

#endif

int64_t UnixSeconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

}  // namespace vigla
