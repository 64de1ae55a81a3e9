// Limits on the address space, and the memory each road takes.
#include "run.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(memory, pipe_input_past_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	setup s;
	s.aslimit = 64L << 20;
	result r = run(echoed(128 << 20), s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, message("input too large for memory"));
}

// A file into a pipe needs no memory of its size where it is written as
// it is read; where no lease can be had, it is read whole, and refused.
TEST(memory, file_input_past_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	setup s;
	s.aslimit = 64L << 20;
	std::string in = echoed(96 << 20);
	result r = runroad(road::stream, in, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == answerto(in)) << r.out.size() << " bytes";
	r = runroad(road::whole_file, in, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, message("input too large for memory"));
}

// The fixed answer needs none of the input kept, however large it is.
TEST(memory, fixed_answer_past_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	std::string in = echoed(80 << 20);
	in[0] = 'T';
	setup s;
	s.aslimit = 64L << 20;
	eachroad(in, s, [](const result &r, road via) {
		EXPECT_EQ(r.status, 0) << via;
		EXPECT_EQ(r.err, "") << via;
		EXPECT_EQ(r.out, fixedanswer) << via;
	});
}

// Where not even the first block fits, a smaller one is enough for a 'T':
// under the least address space in which the program starts at all (a
// static build needs less than a dynamic one), the fixed answer.
TEST(memory, fixed_answer_under_a_tiny_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	setup s;
	for (s.aslimit = 1L << 20; s.aslimit < 16L << 20;
	     s.aslimit += 256L << 10) {
		result r = run("T", s);
		// Killed before its own code runs, or refused by the loader.
		if (r.signal == 0 && r.status != 127)
			break;
	}
	eachroad("T" + echoed(300000), s, [](const result &r, road via) {
		EXPECT_EQ(r.status, 0) << via;
		EXPECT_EQ(r.err, "") << via;
		EXPECT_EQ(r.out, fixedanswer) << via;
	});
	// And a small echo, in what room the store has, though it cannot grow.
	eachroad("abc", s, [](const result &r, road via) {
		EXPECT_EQ(r.status, 0) << via;
		EXPECT_EQ(r.err, "") << via;
		EXPECT_EQ(r.out, "abc\n") << via;
	});
}

// Inputs within the limit on the address space: 40 MiB in 64, though
// doubling the store past 32 MiB would not fit; and nearly all that is
// left, 232 MiB in 256: the store grows by smaller steps once doubling no
// longer fits, or, where its pages cannot be moved, takes nearly all of
// it reserved at once.
TEST(memory, input_within_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	struct {
		long limit;
		std::size_t size;
	} cases[] = {{64L << 20, 40 << 20}, {256L << 20, 232 << 20}};
	for (auto &k : cases) {
		setup s;
		s.aslimit = k.limit;
		std::string in = echoed(k.size);
		result r = run(in, s);
		EXPECT_EQ(r.status, 0) << k.size;
		EXPECT_EQ(r.err, "") << k.size;
		EXPECT_TRUE(r.out == in + "\n")
		        << k.size << ": " << r.out.size() << " bytes";
	}
}

// A fixed answer's input is read into the first block at most, wherever
// the kernel cannot drop it (splice and sendfile refused, as a sandbox
// may): a file the store would take whole, and a pipe.
TEST(memory, fixed_answer_drained_through_the_first_block)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	NEED_STRACE();
	NEED_GNU_TIME();
	std::string in = "T" + echoed(64 << 20);
	scratch log = namedfile();
	for (road via : {road::stream, road::whole_pipe}) {
		setup s;
		s.runner = timed(log, traced("-e trace=splice,sendfile "
		                             "-e inject=splice,sendfile:"
		                             "error=ENOSYS"));
		result r = runroad(via, in, s);
		long kib = peakkib(log);
		EXPECT_EQ(r.status, 0) << via;
		EXPECT_EQ(r.out, fixedanswer) << via;
		EXPECT_GT(kib, 0) << via;
		EXPECT_LE(kib, 8 << 10) << via << ": KiB";
	}
}

// Copied by the kernel, a file needs no memory of its size.
TEST(memory, file_into_a_file_far_past_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	std::string in = echoed(96 << 20);
	setup s;
	s.aslimit = 24L << 20;
	result r = runroad(road::copy, in, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n") << r.out.size() << " bytes";
}

} // namespace
