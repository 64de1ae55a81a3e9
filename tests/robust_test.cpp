// Failing surroundings: too little memory, a reader that goes away, input
// that arrives in pieces or in records, descriptors of unusual kinds.
#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
	std::string in = echoed(1000);
	result r = pieces(in, nullptr, 100);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in + "\n");
}

TEST(pieces, blocks_at_odd_sizes)
{
	static const std::size_t cuts[] = {65537, 3, 131071, 1, 999983};
	std::string in = echoed(3 << 20);
	in.back() = '\n';
	result r = pieces(in, cuts, 2000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == in);
}

TEST(pieces, fixed_answer_from_a_lone_first_byte)
{
	std::string in = "T" + echoed(200000);
	static const std::size_t cuts[] = {1, 7, 65536, 13, 4096};
	result r = pieces(in, cuts, 1000);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, fixedanswer);
}

// Standard output is a pipe's read end, with a live writer on that pipe:
// whatever the answer's size, a write error, and the writer's bytes stay.
TEST(surroundings, output_is_a_pipe_read_end)
{
	for (const std::string &in :
	     {std::string("abc"), echoed(100000), "T" + echoed(100000)}) {
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		putall(p[1], "theirs");
		setup s;
		s.out = p[0];
		result r = run(in, s);
		EXPECT_EQ(r.status, 1) << in.size();
		EXPECT_EQ(r.err, message("write error", EBADF)) << in.size();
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
	EXPECT_EQ(r.err, message("write error", EBADF));
}

// Every record of a packet-mode pipe, a SOCK_SEQPACKET or a SOCK_DGRAM
// socket arrives whole, also one larger than the store's least room for a
// read, and when the store is nearly full: a read offered less than a
// record would drop the rest of it.  A datagram socket never ends, so its
// writer sends an empty datagram last, which reads as the end.
TEST(surroundings, input_in_records)
{
	struct recordcase {
		const char *name;
		int type; // 0 for a packet-mode pipe
		std::size_t size, count;
	} cases[] = {
	        {"packet_pipe", 0, 1000, 3000},
	        {"packet_pipe_pages", 0, 4096, 700},
	        {"seqpacket", SOCK_SEQPACKET, 1000, 3000},
	        {"seqpacket_64KiB", SOCK_SEQPACKET, 1 << 16, 48},
	        {"seqpacket_150000", SOCK_SEQPACKET, 150000, 20},
	        {"dgram_150000", SOCK_DGRAM, 150000, 20},
	        // Larger than the store's first block and its first growth.
	        {"seqpacket_3MiB", SOCK_SEQPACKET, (3 << 20) + 1, 2},
	        {"dgram_3MiB", SOCK_DGRAM, (3 << 20) + 1, 2},
	};
	for (const recordcase &k : cases) {
		int fd[2];
		if (k.type == 0)
			ASSERT_EQ(pipe2(fd, O_DIRECT | O_CLOEXEC), 0);
		else
			ASSERT_EQ(socketpair(AF_UNIX, k.type | SOCK_CLOEXEC, 0,
			                     fd),
			          0);
		// Records larger than the system's socket buffers allow
		// need room forced for them (root only).
		int room = static_cast<int>(4 * k.size);
		if (k.type != 0 && k.size > (1 << 20) &&
		    (setsockopt(fd[1], SOL_SOCKET, SO_SNDBUFFORCE, &room,
		                sizeof room) != 0 ||
		     setsockopt(fd[0], SOL_SOCKET, SO_RCVBUFFORCE, &room,
		                sizeof room) != 0)) {
			skiprow(k.name, "needs root, for socket buffers that "
			                "large");
			close(fd[0]);
			close(fd[1]);
			continue;
		}
		setup s;
		s.in = fd[0];
		child c = start(s);
		close(fd[0]);
		std::string in = echoed(k.size * k.count);
		for (std::size_t at = 0; at < in.size(); at += k.size)
			putall(fd[1], std::string_view(in).substr(at, k.size));
		if (k.type == SOCK_DGRAM) {
			EXPECT_EQ(send(fd[1], "", 0, 0), 0);
		}
		close(fd[1]);
		result r = collect(c);
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_EQ(r.out.size(), in.size() + 1) << k.name;
		EXPECT_TRUE(r.out == in + "\n") << k.name;
	}
}

// A file opened with O_DIRECT, at its start and at an aligned offset, into
// a pipe and into a file: each read's address and length must be multiples
// of the block size, and the reads of one byte that find a file's end
// before the kernel copies it fail where they are not.  Its files in the
// current folder, since /tmp may be a tmpfs, which may lack O_DIRECT.
TEST(surroundings, input_file_opened_with_o_direct)
{
	std::string echo = echoed((3 << 20) + 12345);
	echo.back() = 'z';
	echo[4096] = 'e';
	std::string tee = echo;
	tee[0] = tee[4096] = 'T';
	for (const std::string *in : {&echo, &tee}) {
		for (std::size_t skip : {0, 4096})
			for (bool outfile : {false, true}) {
				scratch file = namedfile(*in, ".");
				int fd =
				        open(file.c_str(), O_RDONLY | O_DIRECT);
				if (fd < 0 && errno == EINVAL)
					GTEST_SKIP() << "no O_DIRECT on this "
					                "file system";
				ASSERT_GE(fd, 0);
				lseek(fd, static_cast<off_t>(skip), SEEK_SET);
				setup s;
				s.in = fd;
				s.outfile = outfile;
				result r = run("", s);
				close(fd);
				std::string rest = in->substr(skip);
				std::string want = answerto(rest);
				EXPECT_EQ(r.status, 0)
				        << skip << " " << outfile;
				EXPECT_EQ(r.err, "") << skip << " " << outfile;
				EXPECT_TRUE(r.out == want)
				        << skip << " " << outfile << ": "
				        << r.out.size() << " bytes";
			}
	}
}

// An output opened with O_DIRECT takes only writes whose offset, length
// and memory are aligned: an answer whose pieces can be aligned is written
// whole on every road, and where its length is not a whole number of
// blocks, the last piece is written with O_DIRECT cleared for it, then set
// again on the output's open file, which others may share.  Its file in
// the current folder, as above.
TEST(surroundings, output_file_opened_with_o_direct)
{
	std::string aligned = echoed(2 << 20);
	aligned.back() = '\n';
	std::string ragged = echoed((2 << 20) + 100);
	ragged.back() = 'z';
	for (const std::string *in : {&aligned, &ragged})
		for (road via :
		     {road::whole_pipe, road::copy, road::whole_file}) {
			std::string what =
			        std::to_string(in->size()) + ", " + name(via);
			scratch file = namedfile({}, ".");
			int fd = open(file.c_str(),
			              O_WRONLY | O_DIRECT | O_CLOEXEC);
			if (fd < 0 && errno == EINVAL)
				GTEST_SKIP()
				        << "no O_DIRECT on this file system";
			ASSERT_GE(fd, 0);
			setup s;
			s.out = fd;
			// Into the file opened here, whatever the road's own
			// output.
			result r =
			        via == road::whole_pipe
			                ? run(*in, s)
			                : runfile(*in, 0, s,
			                          via == road::copy ? O_RDONLY
			                                            : O_RDWR);
			EXPECT_EQ(r.status, 0) << what;
			EXPECT_EQ(r.err, "") << what;
			EXPECT_NE(fcntl(fd, F_GETFL) & O_DIRECT, 0) << what;
			close(fd);
			std::string answer = slurp(file);
			EXPECT_TRUE(answer == answerto(*in))
			        << what << ": " << answer.size() << " bytes";
		}
}

// A regular file into a socket of bytes and into a terminal is written as
// it is read, as into a pipe (the trace shows the stream's writes), and
// exactly: the terminal raw, so that it changes no byte.
TEST(surroundings, file_into_a_socket_and_a_terminal)
{
	NEED_STRACE();
	std::string in = echoed((3 << 20) + 5);
	in.back() = 'z';
	for (bool terminal : {false, true}) {
		const char *what = terminal ? "terminal" : "socket";
		int ours = -1, theirs = -1;
		if (terminal) {
			ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
			ASSERT_GE(ours, 0);
			ASSERT_EQ(grantpt(ours), 0);
			ASSERT_EQ(unlockpt(ours), 0);
			theirs = open(ptsname(ours),
			              O_RDWR | O_NOCTTY | O_CLOEXEC);
			termios t;
			ASSERT_EQ(tcgetattr(theirs, &t), 0);
			cfmakeraw(&t);
			ASSERT_EQ(tcsetattr(theirs, TCSANOW, &t), 0);
		} else {
			int sv[2];
			ASSERT_EQ(socketpair(AF_UNIX,
			                     SOCK_STREAM | SOCK_CLOEXEC, 0, sv),
			          0);
			ours = sv[0];
			theirs = sv[1];
		}
		ASSERT_GE(theirs, 0) << what;
		scratch log = namedfile();
		setup s;
		s.in = tempfile(in, O_RDONLY);
		s.out = theirs;
		s.runner = traced("-e trace=pwritev2", log);
		child c = start(s);
		close(theirs);
		std::string answer;
		char buf[1 << 16];
		for (ssize_t n; (n = read(ours, buf, sizeof buf)) > 0;)
			answer.append(buf, static_cast<std::size_t>(n));
		close(ours);
		result r = collect(c);
		close(s.in);
		std::string trace = slurp(log);
		EXPECT_EQ(r.status, 0) << what;
		EXPECT_EQ(r.err, "") << what;
		EXPECT_NE(trace.find("pwritev2("), std::string::npos) << what;
		EXPECT_TRUE(answer == in + "\n")
		        << what << ": " << answer.size() << " bytes";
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
	std::string in = "T" + echoed(5 << 20);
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
		EXPECT_EQ(r.out, fixedanswer) << kind;
	}
	int fd = tempfile("skip" + in);
	lseek(fd, 4, SEEK_SET);
	setup s;
	s.in = fd;
	result r = run("", s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, fixedanswer);
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(in.size() + 4));
	close(fd);
}

} // namespace

namespace {

long long filesize(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? st.st_size : -1;
}

} // namespace

// Each call the kernel or a sandbox may refuse, refused by strace's fault
// injection: the answer is still exact, only slower.  The trace shows that
// the call was made and refused.
TEST(refused, each_call_only_slows_it_down)
{
	NEED_STRACE();
	std::string echo = echoed((21 << 20) + 77);
	echo.back() = 'z';
	std::string tee = "T" + echoed(3 << 20);
	struct faultcase {
		const char *calls, *error;
		road via;
		const std::string *in;
		// Where not -1: every other call, from the first on this
		// descriptor on, not every call (which would never end).
		int fd = -1;
	} cases[] = {
	        {"copy_file_range", "EXDEV", road::copy, &echo},
	        {"copy_file_range", "EIO", road::copy, &echo},
	        {"copy_file_range,sendfile", "ENOSYS", road::copy, &echo},
	        {"sendfile", "EINVAL", road::stream, &tee},
	        {"splice", "EINVAL", road::whole_pipe, &tee},
	        {"splice", "EPERM", road::whole_pipe, &tee},
	        {"vmsplice", "EPERM", road::whole_pipe, &echo},
	        {"madvise", "EINVAL", road::whole_file, &echo},
	        {"madvise", "ENOMEM", road::whole_pipe, &echo},
	        {"mremap", "ENOMEM", road::whole_pipe, &echo},
	        {"clone3", "ENOSYS", road::whole_file, &echo},
	        {"clone3,clone", "EAGAIN", road::whole_file, &echo},
	        // Errors on no list of refusals: the plain call takes over,
	        // and only its own failure would be told.
	        {"splice", "EIO", road::whole_pipe, &tee},
	        {"splice", "EACCES", road::whole_pipe, &tee},
	        {"sendfile", "EIO", road::stream, &tee},
	        {"vmsplice", "ENOMEM", road::whole_pipe, &echo},
	        {"vmsplice", "EACCES", road::whole_pipe, &echo},
	        {"vmsplice", "EAGAIN", road::whole_pipe, &echo},
	        {"copy_file_range", "ENOSPC", road::copy, &echo},
	        {"copy_file_range,sendfile", "EACCES", road::copy, &echo},
	        {"mremap", "EFAULT", road::whole_pipe, &echo},
	        // Pipe resizing refused; the proof that two files are apart
	        // refused its answers; the lease refused, as where a sandbox
	        // or the file system has none: the store road, exact.
	        {"fcntl", "EPERM", road::whole_pipe, &echo},
	        {"fstatfs", "EIO", road::copy, &echo},
	        {"readlink", "EACCES", road::copy, &echo},
	        {"fcntl", "EINVAL", road::copy, &echo},
	        {"fcntl", "ENOSYS", road::copy, &echo},
	        {"fcntl", "EINVAL", road::stream, &echo},
	        // The lease's notice of a break refused: the store road.
	        {"signalfd4", "EMFILE", road::stream, &echo},
	        {"rt_sigprocmask", "EINVAL", road::stream, &echo},
	        // A write that cannot be made without a wait refused, as on
	        // FIFOs, terminals and older kernels, or failing: a page at a
	        // time once poll finds room.  And poll itself refused.
	        {"pwritev2", "EOPNOTSUPP", road::stream, &echo},
	        {"pwritev2", "EINVAL", road::stream, &echo},
	        {"pwritev2", "EIO", road::stream, &echo},
	        {"pwritev2", "EAGAIN", road::stream, &echo},
	        {"poll", "ENOMEM", road::stream, &echo},
	        // Interrupted: the call is made again.
	        {"read", "EINTR", road::whole_pipe, &echo, 0},
	        {"write", "EINTR", road::whole_pipe, &tee, 1},
	};
	for (const faultcase &k : cases) {
		std::string what = std::string(k.calls) + " " + k.error + ", " +
		                   name(k.via);
		if (threadsanitized && std::string_view(k.calls) == "madvise") {
			skiprow(what, "ThreadSanitizer's run-time cannot start "
			              "without madvise");
			continue;
		}
		if (std::string_view(k.calls) == "clone3" &&
		    !needglibc(2, 34, "clone3 ENOSYS",
		               "only glibc 2.34 and later make threads with "
		               "clone3"))
			continue;
		if (sanitized && std::string_view(k.calls) == "readlink") {
			skiprow(what, "a sanitizer's run-time warns when it "
			              "cannot read its own program's name");
			continue;
		}
		scratch log = namedfile();
		std::string options = std::string("-e trace=") + k.calls +
		                      " -e inject=" + k.calls +
		                      ":error=" + k.error;
		if (k.fd >= 0) {
			int first = firstcall(k.calls, k.fd, k.via, *k.in);
			EXPECT_GT(first, 0) << what;
			options += ":when=" + std::to_string(first) + "+2";
		}
		setup s;
		s.runner = traced(options, log);
		result r = runroad(k.via, *k.in, s);
		std::string trace = slurp(log);
		const std::string &in = *k.in;
		std::string want = answerto(in);
		EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << what;
		EXPECT_EQ(r.status, 0) << what;
		EXPECT_EQ(r.err, "") << what;
		EXPECT_TRUE(r.out == want) << what << ": " << r.out.size()
		                           << " bytes, want " << want.size();
	}
}

// The answer's own end refused by strace, its first call on standard
// output, and told: the close after the last write (some file systems
// report a failed write only there), and a write that takes nothing, which
// made again might never end.
TEST(failure, failed_close_and_empty_writes_told)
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
		bool written; // the answer whole, else nothing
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
		std::string want = k.written ? answerto(*k.in) : "";
		EXPECT_TRUE(r.out == want) << what << ": " << r.out.size()
		                           << " bytes, want " << want.size();
	}
}

namespace {

// Runs linkecho on the file name, its answer into a new file, its kernel
// copy held back by strace for delay microseconds a call; once the first
// block is out (the lease is taken before it), calls writer with the
// output's descriptor.  Returns the result, the answer in out.
result copyheld(const std::string &name, long delay, std::string &out,
                const std::function<void(int)> &writer)
{
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = tempfile();
	s.runner = traced("-e trace=copy_file_range "
	                  "-e inject=copy_file_range:delay_enter=" +
	                  std::to_string(delay));
	child c = start(s);
	for (int i = 0; i < 5000 && filesize(s.out) <= 0; i++)
		usleep(1000);
	writer(s.out);
	result r = collect(c);
	close(s.in);
	lseek(s.out, 0, SEEK_SET);
	out = readall(s.out);
	close(s.out);
	return r;
}

} // namespace

// A writer that opens the input while the kernel copies it into a file
// waits until the copy is out, whatever it then does: the answer is the
// file as it was, status 0.  When the writer gets in, all of the file but
// its last byte (written from memory) is out.  And once linkecho has
// ended, with a writer or none, a writer that does not wait gets in at
// once, though the test still holds the input open: the lease was
// released, not left on the open file.  What changes no byte (a chmod, a
// rename and back, as a log rotated by renaming) needs no wait, and is no
// failure.
TEST(lease, writer_waits_until_the_copy_is_out)
{
	NEED_STRACE();
	const std::size_t size = 8 << 20;
	std::string body = echoed(size);
	struct {
		const char *name;
		bool writer;
		std::size_t cut, grow;
	} cases[] = {
	        {"no_writer", false, 0, 0},
	        {"cut_short", true, 4 << 20, 0},
	        {"cut_by_its_last_byte", true, size - 1, 0},
	        {"grown", true, 0, 1 << 20},
	        {"chmod_and_renamed", false, 0, 0},
	};
	for (auto &k : cases) {
		scratch name = namedfile(body);
		long long out = size;
		int fd = 0;
		std::string answer;
		result r = copyheld(name, 1000000, answer, [&](int o) {
			if (std::string_view(k.name) == "chmod_and_renamed") {
				scratch moved(name.name + "-rotated");
				EXPECT_EQ(chmod(name.c_str(), 0640), 0);
				EXPECT_EQ(rename(name.c_str(), moved.c_str()),
				          0);
				EXPECT_EQ(rename(moved.c_str(), name.c_str()),
				          0);
			}
			if (!k.writer)
				return;
			int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
			fd = w;
			out = filesize(o);
			if (k.cut) {
				EXPECT_EQ(
				        ftruncate(w, static_cast<off_t>(k.cut)),
				        0);
			}
			lseek(w, 0, SEEK_END);
			putall(w, std::string(k.grow, 'g'));
			close(w);
		});
		int now = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		EXPECT_GE(now, 0) << k.name << ": " << std::strerror(errno);
		if (now >= 0)
			close(now);
		EXPECT_GE(fd, 0) << k.name;
		EXPECT_GE(out, static_cast<long long>(size) - 1) << k.name;
		EXPECT_EQ(r.signal, 0) << k.name;
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_TRUE(answer == body + "\n")
		        << k.name << ": " << answer.size() << " bytes, want "
		        << size + 1;
	}
}

// `exec 3<f; linkecho <&3 >g`: the input's open file is shared, and
// outlives linkecho.  However linkecho ends, by its own exit or killed
// mid-copy (SIGXFSZ, past a file size limit), nothing of the lease is left
// on it: no lease that would hold writers off for lease-break-time, and
// its signal, owner and O_ASYNC as they were.
TEST(lease, nothing_left_on_a_shared_input)
{
	std::string body = echoed(8 << 20);
	struct {
		const char *name, *runner;
		int signal;
	} cases[] = {
	        {"ended", "", 0},
	        {"killed", "prlimit --fsize=1048576", SIGXFSZ},
	};
	for (auto &k : cases) {
		scratch name = namedfile(body);
		setup s;
		s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = tempfile();
		s.runner = k.runner;
		result r = run("", s);
		int w = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		int err = errno;
		EXPECT_EQ(r.signal, k.signal) << k.name;
		EXPECT_GE(w, 0) << k.name << ": " << std::strerror(err);
		EXPECT_EQ(fcntl(s.in, F_GETSIG), 0) << k.name;
		EXPECT_EQ(fcntl(s.in, F_GETOWN), 0) << k.name;
		EXPECT_EQ(fcntl(s.in, F_GETFL) & O_ASYNC, 0) << k.name;
		if (w >= 0)
			close(w);
		close(s.in);
		close(s.out);
	}
}

// Whoever reads the output may write the input: `linkecho <f >g` while a
// reader of g writes what it reads back into f, 8 MiB ahead of it, 'a'
// made 'b'.  It can open f only once the copy is out, so the answer is f
// as it was.  The copy goes by small writes, each held back, so that the
// reader keeps up with it.
TEST(lease, reader_of_the_output_cannot_write_the_input_meanwhile)
{
	NEED_STRACE();
	const std::size_t size = 16 << 20, ahead = 8 << 20;
	std::string body(size, 'a');
	scratch name = namedfile(body), outname = namedfile();
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = open(outname.c_str(), O_WRONLY | O_CLOEXEC);
	s.runner = traced("-e trace=copy_file_range,sendfile,write "
	                  "-e inject=copy_file_range,sendfile:error=ENOSYS "
	                  "-e inject=write:delay_exit=5000");
	child c = start(s);
	std::atomic<bool> done{false};
	std::thread reader([&] {
		int g = open(outname.c_str(), O_RDONLY | O_CLOEXEC);
		int f = open(name.c_str(), O_WRONLY | O_CLOEXEC);
		char buf[1 << 16];
		for (off_t at = 0; g >= 0 && f >= 0 && at < off_t{ahead};) {
			ssize_t n = pread(g, buf, sizeof buf, at);
			if (n <= 0 && done)
				break;
			if (n <= 0) {
				usleep(1000);
				continue;
			}
			std::replace(buf, buf + n, 'a', 'b');
			if (pwrite(f, buf, static_cast<std::size_t>(n),
			           off_t{ahead} + at) != n)
				break;
			at += n;
		}
		close(g);
		close(f);
	});
	result r = collect(c);
	done = true;
	reader.join();
	close(s.in);
	close(s.out);
	std::string answer = slurp(outname);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(std::count(answer.begin(), answer.end(), 'b'), 0)
	        << "bytes fed back";
	EXPECT_TRUE(answer == body + "\n") << answer.size() << " bytes";
}

// Where no lease can be had, the store takes the rest, exactly, into a
// file and into a pipe, and the trace shows neither the kernel's copy nor
// the stream's writes: a writer holds the input open; the input is open
// for reading and writing; it is not the runner's file, and the runner
// lacks CAP_LEASE; lease-break-time reads 0, where a writer would wait for
// good, or is a FIFO that nothing writes (a chroot's own /proc), which
// must not hang the open.  The last two as root, bound over
// lease-break-time in a mount namespace of the run's own.
TEST(lease, none_to_be_had_takes_the_store)
{
	NEED_STRACE();
	enum how { writer, readwrite, notowner, nobreak, fifo };
	struct {
		const char *name;
		how h;
	} cases[] = {
	        {"a_writer_holds_it_open", writer},
	        {"open_for_reading_and_writing", readwrite},
	        {"not_the_runners_own", notowner},
	        {"lease_break_time_zero", nobreak},
	        {"lease_break_time_a_fifo", fifo},
	};
	scratch zero = namedfile("0\n"), dir = scratchdir();
	std::string pipe = dir.name + "/lease-break-time";
	ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
	for (auto &k : cases) {
		bool root = geteuid() == 0;
		std::string in = echoed(3 << 20);
		scratch own = namedfile(in);
		std::string name = own;
		setup s;
		int w = -1;
		if (k.h == notowner && root) {
			ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
			s.nocaplease = true;
		} else if (k.h == notowner) {
			// Not ours: a system file of the distribution.
			name = "";
			for (const char *f :
			     {"/bin/sh", "/bin/bash", "/usr/bin/env"}) {
				struct stat st;
				if (stat(f, &st) == 0 &&
				    st.st_uid != geteuid() &&
				    st.st_size > (1 << 16) &&
				    access(f, R_OK) == 0) {
					name = f;
					in = slurp(f);
					break;
				}
			}
			if (name.empty()) {
				skiprow(k.name, "no system file here that is "
				                "not the runner's own");
				continue;
			}
		} else if ((k.h == nobreak || k.h == fifo) && !root) {
			skiprow(k.name, "needs root, for a mount namespace");
			continue;
		} else if (k.h == nobreak || k.h == fifo) {
			s.bind[0] = k.h == fifo ? pipe.c_str() : zero.c_str();
			s.bind[1] = "/proc/sys/fs/lease-break-time";
			s.alarm = 20;
		}
		if (k.h == writer)
			w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
		s.in = open(name.c_str(),
		            (k.h == readwrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
		scratch log = namedfile();
		s.runner = traced("-e trace=copy_file_range,sendfile,pwritev2",
		                  log);
		bool skipped = false;
		for (bool tofile : {true, false}) {
			std::string what =
			        std::string(k.name) +
			        (tofile ? ", into a file" : ", into a pipe");
			lseek(s.in, 0, SEEK_SET);
			s.outfile = tofile;
			result r = run("", s);
			std::string trace = slurp(log);
			if (r.status == 125) {
				skipped = true;
				break;
			}
			EXPECT_EQ(r.signal, 0) << what;
			EXPECT_EQ(r.status, 0) << what;
			EXPECT_EQ(r.err, "") << what;
			EXPECT_EQ(trace, "") << what;
			std::string want = in.back() == '\n' ? in : in + "\n";
			EXPECT_TRUE(r.out == want)
			        << what << ": " << r.out.size()
			        << " bytes, want " << want.size();
		}
		close(s.in);
		if (w >= 0)
			close(w);
		if (skipped)
			skiprow(k.name, "no mount namespace here");
	}
}

namespace {

// Where in the fcntl calls of linkecho on the file name, into a pipe or a
// new file, the lease is released (F_SETLEASE, F_UNLCK), as strace's
// when= counts them; 0 where it never is.
int releaseat(const std::string &name, bool tofile)
{
	scratch log = namedfile();
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	if (tofile)
		s.outfile = true;
	s.runner = traced("-e trace=fcntl", log);
	run("", s);
	close(s.in);
	std::string trace = slurp(log);
	int n = 0;
	for (std::size_t at = 0; (at = trace.find(" fcntl(", at)) != trace.npos;
	     at++) {
		n++;
		std::size_t eol = trace.find('\n', at);
		if (trace.substr(at, eol - at).find("F_SETLEASE, F_UNLCK") !=
		    trace.npos)
			return n;
	}
	return 0;
}

} // namespace

// A lease the kernel takes away (a writer waited past lease-break-time) is
// told, on the kernel's copy and on the stream, even where the writer left
// the file's size as it was and put its time back (cp -p, rsync -t, touch
// -r): only the release's EAGAIN tells it.  The release is refused by
// fault injection, so that no setting of the machine is changed.
TEST(lease, taken_away_is_told)
{
	NEED_STRACE();
	std::string body = echoed(8 << 20);
	scratch name = namedfile(body);
	for (bool tofile : {true, false}) {
		const char *what = tofile ? "the kernel's copy" : "the stream";
		int nth = releaseat(name, tofile);
		ASSERT_GT(nth, 0) << what;
		setup s;
		s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		s.outfile = tofile;
		s.runner = traced("-e trace=fcntl "
		                  "-e inject=fcntl:error=EAGAIN:when=" +
		                  std::to_string(nth));
		result r = run("", s);
		close(s.in);
		EXPECT_EQ(r.signal, 0) << what;
		EXPECT_EQ(r.status, 1) << what;
		EXPECT_EQ(r.err,
		          message("input file changed while it was copied"))
		        << what;
		EXPECT_TRUE(r.out == body + "\n")
		        << what << ": " << r.out.size() << " bytes";
	}
}

// open(O_RDONLY | O_TRUNC) empties a file without breaking its lease: the
// copy finds it ended early, and tells it.
TEST(lease, emptied_past_it_is_told)
{
	NEED_STRACE();
	std::string body = echoed(8 << 20);
	body[(1 << 16) - 1] = 'q';
	scratch name = namedfile(body);
	std::string answer;
	result r = copyheld(name, 500000, answer, [&](int) {
		int t = open(name.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
		EXPECT_GE(t, 0);
		close(t);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, message("input file shrank while it was read") +
	                         message("input file changed while it was "
	                                 "copied"));
	EXPECT_TRUE(answer == body.substr(0, 1 << 16) + "\n")
	        << answer.size() << " bytes";
}

namespace {

// Waits until the pipe whose read end is fd is full, its writer waiting on
// its reader; false where it stays short of that for 10 s.
bool full(int fd)
{
	for (int i = 0; i < 10000; i++) {
		int queued = 0;
		int size = fcntl(fd, F_GETPIPE_SZ);
		if (ioctl(fd, FIONREAD, &queued) == 0 && size > 0 &&
		    queued >= size)
			return true;
		usleep(1000);
	}
	return false;
}

// Runs linkecho on the file name into a pipe, as s sets it up, leaving the
// answer unread until linkecho has filled the pipe; then calls whilefull,
// and reads it all.
result streamheld(const std::string &name, setup s,
                  const std::function<void()> &whilefull)
{
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.alarm = 20;
	child c = start(s);
	EXPECT_TRUE(full(c.out)) << "the pipe never filled";
	whilefull();
	result r = collect(c);
	close(s.in);
	return r;
}

} // namespace

// A file written into a pipe as it is read, whose reader does not read on:
// a writer that opens the file meanwhile waits only until the rest is in
// memory, long before the copy is out (the pipe holds little of it, and is
// still unread when the writer gets in), whatever it then does; and the
// answer is the file as it was, status 0.  A writer that does not wait
// is refused (EAGAIN) while the lease stands, and gets in as soon.
TEST(stream, writer_waits_until_the_rest_is_in_memory)
{
	const std::size_t size = 64 << 20;
	std::string body = echoed(size);
	struct {
		const char *name;
		bool nonblocking;
		std::size_t cut, grow;
		char over; // bytes overwritten at the start with this, or 0
	} cases[] = {
	        {"cut_short", false, 4 << 20, 0, 0},
	        {"grown", false, 0, 1 << 20, 0},
	        {"overwritten", false, 0, 0, 'b'},
	        {"without_waiting", true, 0, 0, 'b'},
	};
	for (auto &k : cases) {
		scratch name = namedfile(body);
		int refusals = 0;
		int w = -1;
		result r = streamheld(name, {}, [&] {
			int flags = O_WRONLY | O_CLOEXEC;
			if (k.nonblocking)
				flags |= O_NONBLOCK;
			for (int i = 0; i < 10000; i++) {
				w = open(name.c_str(), flags);
				if (w >= 0 || errno != EAGAIN)
					break;
				refusals++;
				usleep(1000);
			}
			if (w < 0)
				return;
			if (k.cut) {
				EXPECT_EQ(
				        ftruncate(w, static_cast<off_t>(k.cut)),
				        0);
			}
			if (k.over)
				putall(w, std::string(1 << 20, k.over));
			lseek(w, 0, SEEK_END);
			putall(w, std::string(k.grow, 'g'));
			close(w);
		});
		EXPECT_GE(w, 0) << k.name << ": " << std::strerror(errno);
		if (k.nonblocking) {
			EXPECT_GT(refusals, 0) << k.name;
		}
		EXPECT_EQ(r.signal, 0) << k.name;
		EXPECT_EQ(r.status, 0) << k.name;
		EXPECT_EQ(r.err, "") << k.name;
		EXPECT_TRUE(r.out == body + "\n")
		        << k.name << ": " << r.out.size() << " bytes";
	}
}

// The same where the output never makes linkecho wait: its reader keeps
// up, linkecho's reads are held back.  A writer still gets in long before
// the copy is out.
TEST(stream, writer_let_in_where_the_reader_keeps_up)
{
	NEED_STRACE();
	const std::size_t size = 64 << 20;
	std::string body = echoed(size);
	scratch name = namedfile(body);
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.runner = traced("-e trace=pread64 -e inject=pread64:delay_exit=5000");
	s.alarm = 20;
	child c = start(s);
	std::atomic<std::size_t> read{0}, seen{0};
	std::thread writer([&] {
		while (read < (1 << 20))
			usleep(1000);
		int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
		seen = read.load();
		if (w >= 0)
			putall(w, std::string(size, 'b'));
		close(w);
	});
	std::string answer;
	char buf[1 << 16];
	for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) {
		answer.append(buf, static_cast<std::size_t>(n));
		read = answer.size();
	}
	close(c.out);
	c.out = -1;
	result r = collect(c);
	writer.join();
	close(s.in);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_LT(seen, size / 2) << "let in only as the copy ended";
	EXPECT_TRUE(answer == body + "\n") << answer.size() << " bytes";
}

// `linkecho <f | tr a b | dd of=f conv=notrunc`: the output's reader
// writes what it reads back into the input, ahead of where linkecho reads,
// twice as much as it read: it would overtake it.  It opens the input once
// linkecho is under way, so that its open waits on the lease, and reads
// nothing meanwhile.  The answer is the file as it was.
TEST(stream, reader_of_the_output_writes_the_input)
{
	const std::size_t size = 32 << 20;
	std::string body(size, 'a');
	scratch name = namedfile(body);
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.alarm = 20;
	child c = start(s);
	std::string answer;
	char buf[1 << 16];
	auto readsome = [&] {
		ssize_t n = read(c.out, buf, sizeof buf);
		if (n > 0)
			answer.append(buf, static_cast<std::size_t>(n));
		return n;
	};
	while (answer.size() < (1 << 20) && readsome() > 0)
		;
	int f = open(name.c_str(), O_WRONLY | O_CLOEXEC);
	EXPECT_GE(f, 0);
	for (ssize_t n; (n = readsome()) > 0;) {
		std::string back(2 * static_cast<std::size_t>(n), 'b');
		off_t at = static_cast<off_t>(answer.size()) + (1 << 20);
		if (f >= 0 && at < static_cast<off_t>(size)) {
			EXPECT_GT(pwrite(f, back.data(), back.size(), at), 0);
		}
	}
	close(f);
	close(c.out);
	c.out = -1;
	result r = collect(c);
	close(s.in);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(std::count(answer.begin(), answer.end(), 'b'), 0)
	        << "bytes fed back";
	EXPECT_TRUE(answer == body + "\n") << answer.size() << " bytes";
}

// Where the rest does not fit in memory (a limit on the address space), a
// writer that waits is let in only once the copy is out: the lease is
// kept, and the answer is the file as it was.
TEST(stream, writer_waits_for_the_copy_where_the_rest_does_not_fit)
{
	NEED_PLAIN_BUILD(
	        "its run-time needs more address space than the limit");
	const std::size_t size = 96 << 20;
	std::string body = echoed(size);
	scratch name = namedfile(body);
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.aslimit = 64L << 20;
	s.alarm = 20;
	child c = start(s);
	ASSERT_TRUE(full(c.out));
	std::atomic<std::size_t> read{0}, seen{0};
	std::thread writer([&] {
		int w = open(name.c_str(), O_WRONLY | O_CLOEXEC);
		seen = read.load();
		if (w >= 0)
			putall(w, std::string(size, 'b'));
		close(w);
	});
	// Time for the break to be announced and the rest refused: the
	// writer, if let in now, would find nothing read yet.
	usleep(300000);
	std::string answer;
	char buf[1 << 16];
	for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) {
		answer.append(buf, static_cast<std::size_t>(n));
		read = answer.size();
	}
	close(c.out);
	c.out = -1;
	result r = collect(c);
	writer.join();
	close(s.in);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_GE(seen, size - (2 << 20)) << "let in before the copy was out";
	EXPECT_TRUE(answer == body + "\n") << answer.size() << " bytes";
}

// A read that fails on a regular file, on either road (the store, or the
// kernel's copy with both of its shortcuts refused): the bytes before it
// answered, status 1, and the input left where the failed read began, as
// a plain read loop leaves it.
TEST(failure, read_error_in_a_file_leaves_it_where_the_read_failed)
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

// In a chroot or a container /dev/null may be a regular file or a FIFO
// with no reader: a fixed answer's input is then read, not sent there, and
// nothing is written to it.  Root only, in a mount namespace of its own.
TEST(surroundings, fixed_answer_where_dev_null_is_not_the_null_device)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	scratch file = namedfile(), fifo = scratchdir();
	std::string f = fifo.name + "/null";
	ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
	std::string in = "T" + echoed(20 << 20);
	for (const std::string *null : {&file.name, &f}) {
		setup s;
		s.bind[0] = null->c_str();
		s.bind[1] = "/dev/null";
		s.alarm = 20;
		for (road via : {road::whole_pipe, road::stream}) {
			result r = runroad(via, in, s);
			if (r.status == 125)
				GTEST_SKIP() << "no mount namespace here";
			EXPECT_EQ(r.signal, 0) << *null << " " << via;
			EXPECT_EQ(r.status, 0) << *null << " " << via;
			EXPECT_EQ(r.out, fixedanswer) << *null << " " << via;
		}
	}
	struct stat st;
	EXPECT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
}
