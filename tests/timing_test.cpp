// When the answer comes: not before the input has ended, however the
// input and the output wait.
#include "run.h"

#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) > 0;
}

// Nothing may come out while the input is still open, whichever answer
// it is heading for.
TEST(timing, nothing_before_end_of_input)
{
	for (const char *first : {"abc\n", "Tabc\n"}) {
		child c = start();
		putall(c.in, first);
		EXPECT_FALSE(readable(c.out, 300)) << first;
		putall(c.in, "more");
		EXPECT_FALSE(readable(c.out, 100)) << first;
		close(c.in);
		result r = collect(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, first[0] == 'T' ? fixedanswer : "abc\nmore\n");
	}
}

// A non-blocking input that runs dry for a moment is not at its end.
TEST(timing, nonblocking_input_with_pauses)
{
	setup s;
	s.nonblock = true;
	child c = start(s);
	for (const char *piece : {"ab", "c\r", "d"}) {
		putall(c.in, piece);
		usleep(50000);
	}
	close(c.in);
	result r = collect(c);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "abc\rd\n");
}

// Nor a non-blocking output that is full for a while: the answer waits.
TEST(timing, nonblocking_output_read_slowly)
{
	std::string small = echoed(60000, 7), large = echoed(4 << 20, 8);
	for (const std::string &in : {small, large, "T" + large}) {
		std::string want = answerto(in);
		setup s;
		s.nonblockout = true;
		child c = start(s);
		putall(c.in, in);
		close(c.in);
		usleep(100000);
		result r = collect(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == want) << r.out.size() << " bytes";
	}
}

} // namespace
