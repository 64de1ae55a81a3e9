// A reader of the answer that goes away.
#include "run.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Like `linkecho | head -c 1` on a large answer through a pipe, held in
// pipes of its own, or read whole.
result headone(bool ignpipe, road via)
{
	setup s;
	s.ignpipe = ignpipe;
	child c = start(via == road::held ? s : nopipes(s));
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
	for (road via : {road::held, road::whole_pipe}) {
		result r = headone(false, via);
		EXPECT_EQ(r.signal, SIGPIPE) << via;
		EXPECT_EQ(r.err, "") << via;
	}
}

TEST(reader_gone, write_error_when_sigpipe_ignored)
{
	for (road via : {road::held, road::whole_pipe}) {
		result r = headone(true, via);
		EXPECT_EQ(r.status, 1) << via;
		EXPECT_EQ(r.err, message("write error", EPIPE)) << via;
	}
}

} // namespace
