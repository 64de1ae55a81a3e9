// CPU-time probe: how much processor time the calling process has used.
#ifndef EXTIMECP_H
#define EXTIMECP_H

#include <cstdint>

// User plus system CPU time used so far by the whole process, in whole
// milliseconds, saturating at INT32_MAX (about 24.8 days).
std::int32_t exectime();

// The arithmetic of exectime() on given figures: each of the user and the
// system time is cut to whole milliseconds on its own, then they are added.
std::int32_t cpumsecs(std::int64_t usec, std::int64_t uusec, std::int64_t ssec,
                      std::int64_t susec);

#endif
