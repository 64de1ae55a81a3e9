// The failure roads: an output that takes nothing, or no more, and an
// input that cannot be read.
#include "run.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// /dev/full takes nothing: an echo, small or large (held in pipes of its
// own, or read whole), the fixed answer and the empty input's line feed
// are each told.
TEST(failure, full_device)
{
	const struct {
		const char *name;
		std::string in;
		road via;
	} cases[] = {
	        {"echo", "abc", road::held},
	        {"fixed_answer", "T", road::held},
	        {"empty", "", road::held},
	        {"large_echo", bytes(1 << 20, 5), road::held},
	        {"large_echo_read_whole", bytes(1 << 20, 5), road::whole_pipe},
	};
	for (auto &k : cases) {
		int full = open("/dev/full", O_WRONLY);
		ASSERT_GE(full, 0);
		setup s;
		s.out = full;
		result r = runroad(k.via, k.in, s);
		close(full);
		EXPECT_EQ(r.status, 1) << k.name;
		EXPECT_EQ(r.err, message("write error", ENOSPC)) << k.name;
	}
}

TEST(failure, closed_output)
{
	for (const char *in : {"abc", "T"}) {
		setup s;
		s.closeout = true;
		result r = run(in, s);
		EXPECT_EQ(r.status, 1) << in;
		EXPECT_EQ(r.err, message("write error", EBADF)) << in;
	}
}

// The bytes read before a failed read are still answered.
TEST(failure, unreadable_input)
{
	int dir = open("/", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	setup isdir, closed;
	isdir.in = dir;
	closed.closein = true;
	for (auto [s, err] : {std::pair{isdir, EISDIR}, {closed, EBADF}}) {
		result r = run("", s);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "\n");
		EXPECT_EQ(r.err, message("read error", err));
	}
	close(dir);
}

TEST(failure, read_and_write_errors_both_told)
{
	setup s;
	s.closein = true;
	s.closeout = true;
	result r = run("", s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err,
	          message("read error", EBADF) + message("write error", EBADF));
}

// An output that takes no more (a file size limit): a write error, and an
// input shared with others is left at its end all the same.
TEST(failure, shared_input_left_at_its_end_after_a_write_error)
{
	std::string in = echoed(8 << 20);
	setup s;
	s.fsizelimit = 2 << 20;
	result r = runroad(road::copy, in, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, message("write error", EFBIG));
	EXPECT_EQ(r.offset, static_cast<long long>(in.size()));
	EXPECT_EQ(r.out.size(), 2u << 20);
}

} // namespace
