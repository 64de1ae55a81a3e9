// Input that arrives in many small pieces.
#include "run.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

result pieces(const std::string &in, const std::size_t *cuts, int pause)
{
	child c = start();
	std::size_t at = 0;
	for (int i = 0; at < in.size(); i++) {
		std::size_t n = cuts ? cuts[i % 5] : 1;
		n = std::min(n, in.size() - at);
		putall(c.in, std::string_view(in).substr(at, n));
		at += n;
		if (pause)
			usleep(pause);
	}
	close(c.in);
	result r = collect(c);
	return r;
}

TEST(pieces, thousand_single_bytes)
{
	std::string in = echoed(1000);
	result r = pieces(in, nullptr, 100);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

TEST(pieces, blocks_at_odd_sizes)
{
	static const std::size_t cuts[] = {65537, 3, 131071, 1, 999983};
	std::string in = echoed(3 << 20);
	in.back() = '\n';
	result r = pieces(in, cuts, 2000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in);
}

TEST(pieces, fixed_answer_from_a_lone_first_byte)
{
	std::string in = "T" + echoed(200000);
	static const std::size_t cuts[] = {1, 7, 65536, 13, 4096};
	result r = pieces(in, cuts, 1000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, fixedanswer);
}

} // namespace
