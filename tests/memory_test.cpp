// Limits on the address space, and the memory each road takes.
#include "run.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Inputs past a limit of 64 MiB on the address space: one read whole is
// refused, and nothing written; a file into a pipe needs no memory of its
// size where it is written as it is read (where no lease can be had, it is
// read whole, and refused); the fixed answer needs none of the input kept,
// however large it is, on every road.
TEST(memory, past_the_limit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	const struct {
		road via;
		std::size_t size;
		char first; // the input's first byte
		bool refused;
	} cases[] = {
	        {road::whole_pipe, 128 << 20, 'a', true},
	        {road::stream, 96 << 20, 'a', false},
	        {road::whole_file, 96 << 20, 'a', true},
	        {road::whole_pipe, 80 << 20, 'T', false},
	        {road::stream, 80 << 20, 'T', false},
	        {road::copy, 80 << 20, 'T', false},
	        {road::whole_file, 80 << 20, 'T', false},
	};
	for (auto &k : cases) {
		std::string in = echoed(k.size);
		in[0] = k.first;
		std::string what = std::to_string(k.size >> 20) + " MiB, '" +
		                   k.first + "' first, " + name(k.via);
		if (k.via == road::stream && k.first != 'T' && posixbuild()) {
			skiprow(what,
			        "a build without the Linux-only calls has "
			        "no stream: it reads the file whole");
			continue;
		}
		setup s;
		s.aslimit = 64L << 20;
		result r = runroad(k.via, in, s);
		if (k.refused) {
			EXPECT_EQ(r.status, 1) << what;
			EXPECT_EQ(r.out, "") << what;
			EXPECT_EQ(r.err, message("input too large for memory"))
			        << what;
			continue;
		}
		EXPECT_EXACT(r, in, what);
	}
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
	// And a small echo, in what room the store has, though it cannot grow.
	for (const std::string &in : {"T" + echoed(300000), std::string("abc")})
		eachroad(in, s, [&](const result &r, road via) {
			EXPECT_EQ(r.status, 0) << in.size() << ", " << via;
			EXPECT_EQ(r.err, "") << in.size() << ", " << via;
			EXPECT_EQ(r.out, answerto(in))
			        << in.size() << ", " << via;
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
		EXPECT_EXACT(r, in, std::to_string(k.size));
	}
}

// A fixed answer's input is read into the first block at most, wherever
// the kernel cannot drop it (splice and sendfile refused, as a sandbox
// may): a file that may be written as it is read, a pipe, and a file
// answered into itself, whose store is mapped at its whole size at once
// (the answer written over its start).
TEST(memory, fixed_answer_drained_through_the_first_block)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	NEED_STRACE();
	NEED_GNU_TIME();
	std::string in = "T" + echoed(64 << 20);
	scratch log = namedfile();
	const char *const roads[] = {"streamed from a file into a pipe",
	                             "read whole from a pipe",
	                             "answered into its own file"};
	for (const char *via : roads) {
		setup s;
		s.runner = timed(log, traced("-e trace=splice,sendfile "
		                             "-e inject=splice,sendfile:"
		                             "error=ENOSYS"));
		result r;
		if (via == roads[2]) {
			scratch file = namedfile(in);
			s.out = open(file.c_str(), O_WRONLY | O_CLOEXEC);
			r = runon(file, s);
			close(s.out);
			r.out = slurp(file).substr(0, std::strlen(fixedanswer));
		} else {
			r = runroad(via == roads[0] ? road::stream
			                            : road::whole_pipe,
			            in, s);
		}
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
	EXPECT_EXACT(r, in, "");
}

} // namespace
