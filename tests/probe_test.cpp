// exectime's arithmetic through its seam, and the live figure against the
// process's CPU clock.
#include "extimecp-seam.h"
#include "extimecp.h"

#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

namespace {

struct figures {
	std::int64_t us, uus, ss, sus;
	std::int32_t want;
};

constexpr std::int64_t limit = INT32_MAX; // milliseconds

const figures table[] = {
        {0, 0, 0, 0, 0},
        {0, 1500, 0, 1500, 2}, // each part cut on its own: not 3
        {0, 999, 0, 999, 0},   // together over 1 ms, still 0
        {2, 345678, 7, 1999, 9346},
        {0, 999999, 0, 0, 999},
        {limit / 1000, (limit % 1000) * 1000, 0, 0, INT32_MAX},
        {limit / 1000, (limit % 1000) * 1000 - 1000, 0, 999, INT32_MAX - 1},
        {limit / 1000, (limit % 1000) * 1000, 0, 1000, INT32_MAX},
        {limit / 1000 + 1, 0, 0, 0, INT32_MAX},
        {0, 0, limit, 999999, INT32_MAX},
        {limit / 2000 + 1, 0, limit / 2000 + 1, 0, INT32_MAX},
        {INT64_MAX, 999999, INT64_MAX, 999999, INT32_MAX},
};

TEST(probe, arithmetic)
{
	for (const figures &f : table)
		EXPECT_EQ(extimecp::cpumsecs(f.us, f.uus, f.ss, f.sus), f.want)
		        << f.us << "s " << f.uus << "us + " << f.ss << "s "
		        << f.sus << "us";
}

std::int64_t cpums()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

TEST(probe, live)
{
	volatile std::uint64_t sink = 0;
	for (int round = 0; round < 5; round++) {
		std::int64_t start = cpums();
		while (cpums() < start + 20)
			for (int i = 0; i < 10000; i++)
				sink = sink + static_cast<std::uint64_t>(i) * i;
		std::int64_t before = cpums();
		std::int32_t got = exectime();
		std::int64_t after = cpums();
		// Two parts cut to whole milliseconds lose less than 2 ms
		// together, so at most 1 ms below the total rounded down.
		EXPECT_GE(got, before - 1);
		EXPECT_LE(got, after);
		EXPECT_GT(got, 0);
	}
}

} // namespace
