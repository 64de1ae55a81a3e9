#include "extimecp.h"
#include "extimecp-seam.h"

#include <algorithm>
#include <cstdint>

#include <sys/resource.h>

namespace {

constexpr std::int64_t most = INT32_MAX;

// Seconds are capped first so that the product cannot overflow; anything
// that large saturates anyway.
std::int64_t msecs(std::int64_t sec, std::int64_t usec)
{
	return std::min(sec, most) * 1000 + usec / 1000;
}

} // namespace

std::int32_t extimecp::cpumsecs(std::int64_t usersec, std::int64_t userusec,
                                std::int64_t syssec, std::int64_t sysusec)
{
	std::int64_t ms = msecs(usersec, userusec) + msecs(syssec, sysusec);
	return static_cast<std::int32_t>(std::min(ms, most));
}

std::int32_t exectime()
{
	rusage ru{};
	// For the calling process into a valid record this cannot fail.
	getrusage(RUSAGE_SELF, &ru);
	return extimecp::cpumsecs(ru.ru_utime.tv_sec, ru.ru_utime.tv_usec,
	                          ru.ru_stime.tv_sec, ru.ru_stime.tv_usec);
}
