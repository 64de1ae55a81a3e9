// Failing surroundings: too little memory, a reader that goes away, input
// that arrives in pieces or in records, descriptors of unusual kinds.
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An echo input whose first byte is known.
std::string pattern(std::size_t n)
{
	std::string s = bytes(n, 12345);
	s[0] = 'a';
	return s;
}

const std::string nomem = message("input too large for memory");

// The sanitizers' run-time needs more address space than the limit allows.
#ifdef LINKECHO_SANITIZED
#define NEED_PLAIN_BUILD() GTEST_SKIP() << "not under the sanitizers"
#else
#define NEED_PLAIN_BUILD() (void)0
#endif

TEST(memory, pipe_input_past_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	result r = run(pattern(128 << 20), s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, nomem);
}

TEST(memory, file_input_past_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	result r = runfile(pattern(96 << 20), 0, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, nomem);
}

// The fixed answer needs none of the input kept, however large it is.
TEST(memory, fixed_answer_past_the_limit)
{
	NEED_PLAIN_BUILD();
	std::string in = pattern(80 << 20);
	in[0] = 'T';
	setup s;
	s.aslimit = 64L << 20;
	eachway(in, s, [](const result &r, const char *way) {
		EXPECT_EQ(r.status, 0) << way;
		EXPECT_EQ(r.err, "") << way;
		EXPECT_EQ(r.out, fixed) << way;
	});
}

// Where not even the first block fits, a smaller one is enough for a 'T'.
TEST(memory, fixed_answer_under_a_tiny_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 1536L << 10;
	eachway("T" + pattern(300000), s, [](const result &r, const char *way) {
		EXPECT_EQ(r.status, 0) << way;
		EXPECT_EQ(r.err, "") << way;
		EXPECT_EQ(r.out, fixed) << way;
	});
}

TEST(memory, input_within_the_limit)
{
	NEED_PLAIN_BUILD();
	setup s;
	s.aslimit = 64L << 20;
	// 40 MiB fits, though doubling the store past 32 MiB would not.
	std::string in = pattern(40 << 20);
	result r = run(in, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

// Like `linkecho | head -c 1` on a large answer.
result headone(bool ignpipe)
{
	setup s;
	s.ignpipe = ignpipe;
	child c = start(s);
	putall(c.in, pattern(64 << 20));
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

result pieces(const std::string &in, const std::size_t *cuts, int pause)
{
	child c = start();
	std::size_t at = 0;
	for (int i = 0; at < in.size(); i++) {
		std::size_t n = cuts ? cuts[i % 5] : 1;
		n = std::min(n, in.size() - at);
		putall(c.in, std::string_view(in).substr(at, n));
		at += n;
		if (pause)
			usleep(pause);
	}
	close(c.in);
	result r = collect(c);
	return r;
}

TEST(pieces, thousand_single_bytes)
{
	std::string in = pattern(1000);
	result r = pieces(in, nullptr, 100);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

TEST(pieces, blocks_at_odd_sizes)
{
	static const std::size_t cuts[] = {65537, 3, 131071, 1, 999983};
	std::string in = pattern(3 << 20);
	in.back() = '\n';
	result r = pieces(in, cuts, 2000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in);
}

TEST(pieces, fixed_answer_from_a_lone_first_byte)
{
	std::string in = "T" + pattern(200000);
	static const std::size_t cuts[] = {1, 7, 65536, 13, 4096};
	result r = pieces(in, cuts, 1000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, fixed);
}

// The error a run ends with when standard output is not writable.
const std::string badout = message("write error", EBADF);

// Standard output is a pipe's read end, with a live writer on that pipe:
// whatever the answer's size, a write error, and the writer's bytes stay.
TEST(surroundings, output_is_a_pipe_read_end)
{
	for (const std::string &in :
	     {std::string("abc"), pattern(100000), "T" + pattern(100000)}) {
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		putall(p[1], "theirs");
		setup s;
		s.out = p[0];
		s.alarm = 20; // a loop that makes no progress is a failure
		result r = run(in, s);
		EXPECT_EQ(r.status, 1) << in.size();
		EXPECT_EQ(r.err, badout) << in.size();
		fcntl(p[0], F_SETFL, O_NONBLOCK);
		char buf[64];
		ssize_t n = read(p[0], buf, sizeof buf);
		EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "theirs");
		close(p[0]);
		close(p[1]);
	}
}

// Like `head -c 100000 /dev/zero | linkecho >&0`: its input's read end as
// its output, the writer gone.  No endless loop, a write error.
TEST(surroundings, output_is_its_own_input)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	setup s;
	s.in = p[0];
	s.out = p[0];
	s.alarm = 20;
	child c = start(s);
	close(p[0]);
	putall(p[1], std::string(100000, '\0'));
	close(p[1]);
	result r;
	r.err = readall(c.err);
	close(c.err);
	reap(c, r);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, badout);
}

// Every record of a packet-mode pipe or a SOCK_SEQPACKET socket arrives
// whole, also when the store is nearly full: a read offered less than a
// record would drop the rest of it.
TEST(surroundings, input_in_records)
{
	struct recordcase {
		const char *name;
		std::size_t size, count;
	} cases[] = {
	        {"packet_pipe", 1000, 3000},
	        {"packet_pipe_pages", 4096, 700},
	        {"seqpacket", 1000, 3000},
	        {"seqpacket_64KiB", 1 << 16, 48},
	};
	for (const recordcase &k : cases) {
		int fd[2];
		if (k.name[0] == 'p')
			ASSERT_EQ(pipe2(fd, O_DIRECT | O_CLOEXEC), 0);
		else
			ASSERT_EQ(socketpair(AF_UNIX,
			                     SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
			                     fd),
			          0);
		setup s;
		s.in = fd[0];
		child c = start(s);
		close(fd[0]);
		std::string in = pattern(k.size * k.count);
		for (std::size_t at = 0; at < in.size(); at += k.size)
			putall(fd[1], std::string_view(in).substr(at, k.size));
		close(fd[1]);
		result r = collect(c);
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_EQ(r.out.size(), in.size() + 1) << k.name;
		EXPECT_TRUE(r.out == in + "\n") << k.name;
	}
}

// A file opened with O_DIRECT, at its start and at an aligned offset: each
// read's address and length must be multiples of the block size.
TEST(surroundings, input_file_opened_with_o_direct)
{
	std::string echo = pattern((3 << 20) + 12345);
	echo.back() = 'z';
	echo[4096] = 'e';
	std::string tee = echo;
	tee[0] = tee[4096] = 'T';
	for (const std::string *in : {&echo, &tee}) {
		for (std::size_t skip : {0, 4096}) {
			char name[] = "linkecho-direct-XXXXXX";
			int w = mkstemp(name);
			ASSERT_GE(w, 0);
			putall(w, *in);
			close(w);
			int fd = open(name, O_RDONLY | O_DIRECT);
			unlink(name);
			if (fd < 0 && errno == EINVAL)
				GTEST_SKIP()
				        << "no O_DIRECT on this file system";
			ASSERT_GE(fd, 0);
			lseek(fd, static_cast<off_t>(skip), SEEK_SET);
			setup s;
			s.in = fd;
			result r = run("", s);
			close(fd);
			std::string rest = in->substr(skip);
			std::string want = rest[0] == 'T' ? fixed : rest + "\n";
			EXPECT_EQ(r.status, 0) << skip;
			EXPECT_EQ(r.err, "") << skip;
			EXPECT_TRUE(r.out == want)
			        << skip << ": " << r.out.size() << " bytes";
		}
	}
}

// An idle input pipe keeps its size: raised pipes count against the user's
// quota.  A full one shows a large input, and is raised.
TEST(surroundings, input_pipe_raised_only_once_full)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	int idle = fcntl(p[1], F_GETPIPE_SZ);
	if (idle >= 1 << 20)
		GTEST_SKIP() << "pipes are this large already";
	setup s;
	s.in = p[0];
	child c = start(s);
	close(p[0]);
	putall(p[1], "ab");
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(fcntl(p[1], F_GETPIPE_SZ), idle);
	// One write that fills the pipe is read whole.
	putall(p[1], std::string(static_cast<std::size_t>(idle), 'x'));
	int size = idle;
	for (int i = 0; i < 500 && size == idle; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		size = fcntl(p[1], F_GETPIPE_SZ);
	}
	close(p[1]);
	result r = collect(c);
	EXPECT_EQ(size, 1 << 20);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.size(), static_cast<std::size_t>(idle) + 3);
}

// After a 'T' the rest of the input is dropped, however it comes, but
// still read to its end: a writer is never cut off, a file's offset ends
// at its end.
TEST(surroundings, fixed_answer_reads_any_input_to_its_end)
{
	std::string in = "T" + pattern(5 << 20);
	for (const char *kind : {"pipe", "nonblocking_pipe", "socket"}) {
		int fd[2];
		if (kind[0] == 's')
			ASSERT_EQ(socketpair(AF_UNIX,
			                     SOCK_STREAM | SOCK_CLOEXEC, 0, fd),
			          0);
		else
			ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
		if (kind[0] == 'n')
			fcntl(fd[0], F_SETFL, O_NONBLOCK);
		setup s;
		s.in = fd[0];
		child c = start(s);
		close(fd[0]);
		putall(fd[1], in); // fails if the reader is gone
		close(fd[1]);
		result r = collect(c);
		EXPECT_EQ(r.status, 0) << kind;
		EXPECT_EQ(r.err, "") << kind;
		EXPECT_EQ(r.out, fixed) << kind;
	}
	char name[] = "/tmp/linkecho-test-XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	unlink(name);
	putall(fd, "skip" + in);
	lseek(fd, 4, SEEK_SET);
	setup s;
	s.in = fd;
	result r = run("", s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, fixed);
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(in.size() + 4));
	close(fd);
}

} // namespace
