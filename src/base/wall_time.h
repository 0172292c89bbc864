#pragma once

#include <cstdint>
#include <ctime>

#include "base/clock.h"

namespace vigla {

// The system's wall clock in 64-bit seconds. Where the C library's time_t
// is 32 bits wide (Debian 12 armhf, whose libstdc++ reads system_clock
// through it), the clock is read past January 2038 all the same.
WallTime SystemWallNow();

// Whole seconds since 1970 (rounded down, also before it), as keys and
// documents count them.
int64_t UnixSeconds(WallTime t);

// The local calendar time of t in the process's time zone, as localtime_r
// gives it, also for instants a 32-bit time_t cannot hold.
std::tm LocalTime(WallTime t);

}  // namespace vigla
