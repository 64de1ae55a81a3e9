// A reader of the answer that goes away.
#include "run.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Like `linkecho | head -c 1` on a large answer.
result headone(bool ignpipe)
{
	setup s;
	s.ignpipe = ignpipe;
	child c = start(s);
	putall(c.in, echoed(64 << 20));
	close(c.in);
	char b;
	EXPECT_EQ(read(c.out, &b, 1), 1);
	EXPECT_EQ(b, 'a');
	close(c.out);
	result r;
	r.err = readall(c.err);
	reap(c, r);
	return r;
}

TEST(reader_gone, killed_by_sigpipe)
{
	result r = headone(false);
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
}

TEST(reader_gone, write_error_when_sigpipe_ignored)
{
	result r = headone(true);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, message("write error", EPIPE));
}

} // namespace
