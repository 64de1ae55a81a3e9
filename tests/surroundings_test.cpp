// Descriptors of unusual kinds: an output that is a pipe's read end, a
// listening socket or the input itself, input in records, O_DIRECT, a socket of
// bytes and a terminal, and a /dev/null that is not the null device.
#include "run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Standard output is a pipe's read end, with a live writer on that pipe:
// whatever the answer's size, through a pipe or from a file (which poll
// never finds the output ready for), a write error, and the writer's bytes
// stay.
TEST(surroundings, output_is_a_pipe_read_end)
{
	for (const std::string &in :
	     {std::string("abc"), echoed(100000), "T" + echoed(100000)})
		for (road via : {road::whole_pipe, road::stream}) {
			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			putall(p[1], "theirs");
			setup s;
			s.out = p[0];
			s.alarm = 20;
			result r = runroad(via, in, s);
			EXPECT_EQ(r.status, 1) << in.size() << ", " << via;
			EXPECT_EQ(r.err, message("write error", EBADF))
			        << in.size() << ", " << via;
			fcntl(p[0], F_SETFL, O_NONBLOCK);
			char buf[64];
			ssize_t n = read(p[0], buf, sizeof buf);
			EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "theirs");
			close(p[0]);
			close(p[1]);
		}
}

// Standard output a listening socket, which takes no bytes and which poll
// never finds ready: a write error, from a file too.
TEST(surroundings, output_is_a_listening_socket)
{
	for (road via : {road::whole_pipe, road::stream}) {
		int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(l, 0);
		// An address of the kernel's choosing, in the abstract space.
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a),
		               sizeof a.sun_family),
		          0);
		ASSERT_EQ(listen(l, 1), 0);
		setup s;
		s.out = l;
		s.alarm = 20;
		result r = runroad(via, echoed(100000), s);
		close(l);
		EXPECT_EQ(r.signal, 0) << via;
		EXPECT_EQ(r.status, 1) << via;
		EXPECT_EQ(r.err.compare(0, 22, "linkecho: write error:"), 0)
		        << via << ": " << r.err;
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

// Every record of a packet-mode pipe (held in pipes of its own, or read
// whole), a SOCK_SEQPACKET or a SOCK_DGRAM socket arrives whole, also one
// larger than the store's least room for a read, and when the store is
// nearly full: a read offered less than a record would drop the rest of
// it, and a pipe's read end does not show packet mode.  A datagram
// socket never ends, so its writer sends an empty datagram last, which
// reads as the end.
TEST(surroundings, input_in_records)
{
	struct recordcase {
		const char *name;
		int type; // 0 for a packet-mode pipe
		std::size_t size, count;
		bool whole = false; // read whole, no pipe of its own to be had
	} cases[] = {
	        {"packet_pipe", 0, 1000, 3000},
	        {"packet_pipe_pages", 0, 4096, 700},
	        {"packet_pipe_read_whole", 0, 1000, 3000, true},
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
		child c = start(k.whole ? nopipes(s) : s);
		close(fd[0]);
		std::string in = echoed(k.size * k.count);
		for (std::size_t at = 0; at < in.size(); at += k.size)
			putall(fd[1], std::string_view(in).substr(at, k.size));
		if (k.type == SOCK_DGRAM) {
			EXPECT_EQ(send(fd[1], "", 0, 0), 0);
		}
		close(fd[1]);
		result r = collect(c);
		EXPECT_EXACT(r, in, k.name);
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
			EXPECT_NE(fcntl(fd, F_GETFL) & O_DIRECT, 0) << what;
			close(fd);
			r.out = slurp(file);
			EXPECT_EXACT(r, *in, what);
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
		EXPECT_NE(trace.find("pwritev2("), std::string::npos) << what;
		r.out = answer;
		EXPECT_EXACT(r, in, what);
	}
}

// A regular file into a socket of records or a block device is answered
// only once the whole of it is in memory, as into a file it is not proved
// apart from: written as it is read, the writes would cut records where
// the reads ended, and a device may hold the input's own storage (its
// image, or a second loop device over it).  The trace shows the read that
// found the file's end before any write; the answer is exact.  The block
// device, a loop device over a file of the test's own, as root.
TEST(surroundings, file_into_records_or_a_device_after_it_ends)
{
	NEED_STRACE();
	std::string in = echoed((3 << 20) + 5);
	in.back() = 'z';
	for (const char *kind : {"seqpacket", "dgram", "block device"}) {
		int ours = -1, theirs = -1;
		std::string dev;
		scratch image = namedfile(std::string(4 << 20, '\0'));
		if (std::string_view(kind) == "block device") {
			FILE *p = geteuid() == 0
			                  ? popen(("losetup --find --show " +
			                           image.name + " 2>/dev/null")
			                                  .c_str(),
			                          "r")
			                  : nullptr;
			char line[256] = "";
			if (p && !fgets(line, sizeof line, p))
				line[0] = '\0';
			if (p)
				pclose(p);
			dev = std::string(line).substr(
			        0, std::strcspn(line, "\n"));
			theirs = dev.empty() ? -1
			                     : open(dev.c_str(),
			                            O_WRONLY | O_CLOEXEC);
			if (theirs < 0) {
				if (!dev.empty())
					sh("losetup -d " + dev);
				skiprow(kind, "needs root, for a loop device");
				continue;
			}
		} else {
			int sv[2];
			int type = kind[0] == 's' ? SOCK_SEQPACKET : SOCK_DGRAM;
			ASSERT_EQ(
			        socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv),
			        0);
			ours = sv[0];
			theirs = sv[1];
		}
		scratch log = namedfile();
		setup s;
		s.in = tempfile(in, O_RDONLY);
		s.out = theirs;
		s.runner = traced(std::string("-e trace=") + endcalls, log);
		s.alarm = 20;
		child c = start(s);
		close(theirs);
		// The records, read as they come; a datagram socket never
		// ends, so until the program has.
		std::string answer;
		std::thread reader([&] {
			std::string buf(1 << 20, '\0');
			for (int idle = 0; ours >= 0 && idle < 20;) {
				pollfd p = {ours, POLLIN, 0};
				ssize_t n =
				        poll(&p, 1, 100) > 0
				                ? recv(ours, buf.data(),
				                       buf.size(), MSG_DONTWAIT)
				                : -1;
				if (n == 0)
					break;
				if (n > 0)
					answer.append(
					        buf, 0,
					        static_cast<std::size_t>(n));
				idle = n > 0 || kill(c.pid, 0) == 0 ? 0
				                                    : idle + 1;
			}
		});
		result r = collect(c);
		reader.join();
		close(s.in);
		if (ours >= 0)
			close(ours);
		if (!dev.empty()) {
			answer = slurp(dev).substr(0, in.size() + 1);
			EXPECT_EQ(std::system(("losetup -d " + dev).c_str()),
			          0);
		}
		EXPECT_TRUE(heldback(slurp(log))) << kind
		                                  << ": written before "
		                                     "the input ended";
		r.out = answer;
		EXPECT_EXACT(r, in, kind);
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

} // namespace
