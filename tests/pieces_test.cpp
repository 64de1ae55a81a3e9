// Input that arrives in many small pieces.
#include "run.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Writes in to a new run n bytes at a time, n the next of cuts in turn
// (one byte at a time where it is empty), pausing for pause microseconds
// after each piece, until the run stops reading.
result pieces(const std::string &in, const std::vector<std::size_t> &cuts,
              int pause)
{
	child c = start();
	std::size_t at = 0;
	for (std::size_t i = 0; at < in.size(); i++) {
		std::size_t n = cuts.empty() ? 1 : cuts[i % cuts.size()];
		n = std::min(n, in.size() - at);
		try {
			putall(c.in, std::string_view(in).substr(at, n));
		} catch (const std::runtime_error &) {
			break; // ended before its input: the result tells
		}
		at += n;
		if (pause)
			usleep(pause);
	}
	close(c.in);
	return collect(c);
}

// Input in many small pieces, with pauses between: a thousand single
// bytes, blocks at odd sizes, and a fixed answer whose 'T' comes alone.
// Each is answered as though it had come whole.
TEST(pieces, answered_as_though_whole)
{
	std::string bytewise = echoed(1000);
	std::string blocks = echoed(3 << 20);
	blocks.back() = '\n';
	std::string tee = "T" + echoed(200000);
	const struct {
		const char *name;
		const std::string &in;
		std::vector<std::size_t> cuts;
		int pause;
		std::string want;
	} cases[] = {
	        {"thousand_single_bytes", bytewise, {}, 100, bytewise + "\n"},
	        {"blocks_at_odd_sizes",
	         blocks,
	         {65537, 3, 131071, 1, 999983},
	         2000,
	         blocks},
	        {"fixed_answer_from_a_lone_first_byte",
	         tee,
	         {1, 7, 65536, 13, 4096},
	         1000,
	         fixedanswer},
	};
	for (auto &k : cases) {
		result r = pieces(k.in, k.cuts, k.pause);
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_TRUE(r.out == k.want)
		        << k.name << ": " << r.out.size() << " bytes, want "
		        << k.want.size();
	}
}

} // namespace
