// Failures that strace's fault injection makes at the answer's end and in
// a file's reads: each told.
#include "run.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// The answer's own end refused by strace, its first call on standard
// output, and told: the close after the last write (some file systems
// report a failed write only there), and a write that takes nothing, which
// made again might never end.
TEST(injected, failed_close_and_empty_writes_told)
{
	NEED_STRACE();
	std::string echo = echoed(3 << 20);
	echo.back() = 'z';
	const std::string abc = "abc";
	struct {
		const char *call, *fault;
		road via;
		const std::string *in;
		std::string err;
		bool written; // the answer whole, else a part of it at most
	} cases[] = {
	        {"close", "error=EIO", road::copy, &echo,
	         message("write error", EIO), true},
	        {"close", "error=EIO", road::whole_pipe, &abc,
	         message("write error", EIO), true},
	        {"write", "retval=0", road::whole_pipe, &abc,
	         message("write error", ENOSPC), false},
	        {"write", "retval=0", road::copy, &echo,
	         message("write error", ENOSPC), false},
	        // A file that says EAGAIN: poll finds a file always ready,
	        // so it is no lull, and it is told.
	        {"write", "error=EAGAIN", road::copy, &echo,
	         message("write error", EAGAIN), false},
	};
	for (auto &k : cases) {
		std::string what = std::string(k.call) + " " + k.fault + ", " +
		                   name(k.via);
		int first = firstcall(k.call, 1, k.via, *k.in);
		EXPECT_GT(first, 0) << what;
		scratch log = namedfile();
		setup s;
		s.runner =
		        traced(std::string("-e trace=") + k.call +
		                       " -e inject=" + k.call + ":" + k.fault +
		                       ":when=" + std::to_string(first),
		               log);
		result r = runroad(k.via, *k.in, s);
		std::string trace = slurp(log);
		EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << what;
		EXPECT_EQ(r.status, 1) << what;
		EXPECT_EQ(r.err, k.err) << what;
		std::string want = answerto(*k.in);
		bool part = r.out.size() < want.size() &&
		            want.compare(0, r.out.size(), r.out) == 0;
		EXPECT_TRUE(k.written ? r.out == want : part)
		        << what << ": " << r.out.size() << " bytes of "
		        << want.size();
	}
}

// A read that fails on a regular file, on either road (the store, or the
// kernel's copy with both of its shortcuts refused): the bytes before it
// answered, status 1, and the input left where the failed read began, as
// a plain read loop leaves it.
TEST(injected, read_error_in_a_file_leaves_it_where_the_read_failed)
{
	NEED_STRACE();
	std::string in = echoed(1 << 20);
	struct {
		road via;
		const char *call, *refused;
		int nth;     // the failed call, counted from the first on fd 0
		int err;     // its error
		bool onward; // and every call after it
	} cases[] = {
	        // One read of the first block, then the one that fails.
	        {road::whole_file, "pread64", "", 2, EIO, false},
	        // The first block, two to find the end, then the one that
	        // fails: the kernel's copy, and the stream.
	        {road::copy, "pread64", ",copy_file_range,sendfile", 4, EIO,
	         false},
	        {road::stream, "pread64", "", 4, EIO, false},
	        // A file that says EAGAIN for good (a FUSE file system may):
	        // poll finds a file always ready, so it is no lull.
	        {road::whole_file, "pread64", "", 2, EAGAIN, true},
	        {road::stream, "pread64", "", 4, EAGAIN, true},
	};
	for (auto &k : cases) {
		int nth = firstcall(k.call, 0, k.via, in) + k.nth - 1;
		scratch log = namedfile();
		setup s;
		s.alarm = 20;
		const char *name = k.err == EIO ? "EIO" : "EAGAIN";
		std::string options =
		        std::string("-e trace=") + k.call + k.refused +
		        " -e inject=" + k.call + ":error=" + name +
		        ":when=" + std::to_string(nth) + (k.onward ? "+" : "");
		if (*k.refused)
			options += std::string(" -e inject=") +
			           (k.refused + 1) + ":error=ENOSYS";
		s.runner = traced(options, log);
		result r = runroad(k.via, in, s);
		std::string calls = slurp(log);
		EXPECT_NE(calls.find(std::string(name) + " ("),
		          std::string::npos)
		        << k.via;
		EXPECT_NE(calls.find("(INJECTED)"), std::string::npos) << k.via;
		EXPECT_EQ(r.signal, 0) << k.via;
		EXPECT_EQ(r.status, 1) << k.via;
		EXPECT_EQ(r.err, message("read error", k.err)) << k.via;
		EXPECT_TRUE(r.out == in.substr(0, 1 << 16) + "\n")
		        << k.via << ": " << r.out.size() << " bytes";
		EXPECT_EQ(r.offset, 1 << 16) << k.via;
	}
}

} // namespace
