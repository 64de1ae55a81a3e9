// An input past 2^31 bytes through a pipe comes back whole.  Both sides are
// checked by digest as they stream, so neither copy is held here.
#include "run.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct digest {
	std::uint64_t h = 0xcbf29ce484222325u;
	std::uint64_t n = 0;
	void add(const char *p, std::size_t len)
	{
		for (std::size_t i = 0; i < len; i++)
			h = (h ^ static_cast<unsigned char>(p[i])) *
			    0x100000001b3u;
		n += len;
	}
};

TEST(huge, past_two_gibibytes_through_a_pipe)
{
	const std::uint64_t total = (1ull << 31) + (256ull << 20) + 12345;
	child c = start();
	digest in;
	std::string block(1 << 20, '\0');
	std::uint64_t x = 88172645463325252u;
	for (std::uint64_t left = total; left > 0;) {
		std::size_t n = left < block.size() ? left : block.size();
		for (std::size_t i = 0; i < n; i += 8) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			std::memcpy(&block[i], &x, 8);
		}
		if (left == total)
			block[0] = 'a';
		if (left == n)
			block[n - 1] = 'z'; // no final line feed: one is added
		in.add(block.data(), n);
		putall(c.in, std::string_view(block.data(), n));
		left -= n;
	}
	close(c.in);
	in.add("\n", 1);

	digest out;
	char buf[1 << 16];
	for (ssize_t n; (n = read(c.out, buf, sizeof buf)) != 0;) {
		ASSERT_GT(n, 0);
		out.add(buf, static_cast<std::size_t>(n));
	}
	result r;
	r.err = readall(c.err);
	reap(c, r);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(out.n, in.n);
	EXPECT_EQ(out.h, in.h);
}

} // namespace
