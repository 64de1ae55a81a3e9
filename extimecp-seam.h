// The arithmetic behind exectime(), open to the tests; not installed.
#ifndef EXTIMECP_SEAM_H
#define EXTIMECP_SEAM_H

#include <cstdint>

namespace extimecp {

// Each of the user and the system time is cut to whole milliseconds on its
// own, then they are added, saturating at INT32_MAX.
std::int32_t cpumsecs(std::int64_t usersec, std::int64_t userusec,
                      std::int64_t syssec, std::int64_t sysusec);

} // namespace extimecp

#endif
