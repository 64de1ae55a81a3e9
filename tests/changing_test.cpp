// A file that changes while the store reads it.
#include "run.h"

#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A file cut short while it is read into the store (a log rotated by
// truncation): the bytes that remain and a line feed, told as on the
// kernel's road, status 1; and the store is faulted in no further than
// what was read and a bounded lead.  strace holds each read back once it
// is done, so that helpers would have time to run far ahead; the shared
// offset shows when the first is done.
TEST(changing, file_cut_short_while_read_into_the_store)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	NEED_STRACE();
	NEED_GNU_TIME();
	scratch name = namedfile(echoed(96 << 20)), log = namedfile();
	setup s;
	// Open for writing: no lease, so the store takes it.
	s.in = open(name.c_str(), O_RDWR | O_CLOEXEC);
	// GNU time's peak is strace's or linkecho's, whichever is larger:
	// strace's own is far below this.
	s.runner = timed(log, traced("-e trace=pread64 "
	                             "-e inject=pread64:delay_exit=30000"));
	child c = start(s);
	for (int i = 0; i < 5000 && lseek(s.in, 0, SEEK_CUR) == 0; i++)
		usleep(1000);
	EXPECT_GT(lseek(s.in, 0, SEEK_CUR), 0);
	EXPECT_EQ(truncate(name.c_str(), 24 << 20), 0);
	close(s.in);
	result r = collect(c);
	long kib = peakkib(log);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, message("input file shrank while it was read"));
	EXPECT_EQ(r.out.size(), (24u << 20) + 1);
	EXPECT_GT(kib, 24 << 10);
	EXPECT_LE(kib, (24 + 4) << 10) << "KiB";
}

} // namespace
