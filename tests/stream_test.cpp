// The stream: a file written into a pipe, a FIFO, a terminal or a socket
// as it is read, and a writer of the file meanwhile.
#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Runs linkecho on the file name into out, leaving the answer unread until
// linkecho waits on it; then sends it signals of SIGURG (which is no break
// of its lease), calls whilefull with its process, and reads it all.
result streamheld(const std::string &name, output &out, int signals,
                  const std::function<void(pid_t)> &whilefull)
{
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = out.theirs;
	s.alarm = 20;
	child c = start(s);
	close(out.theirs);
	out.theirs = -1;
	EXPECT_TRUE(out.full()) << out.kind << ": it never filled";
	for (int i = 0; i < signals; i++) {
		kill(c.pid, SIGURG);
		usleep(50000);
	}
	whilefull(c.pid);
	std::string answer = out.rest(c.pid);
	result r = collect(c);
	r.out = answer;
	close(s.in);
	return r;
}

// All that fd gives until its end, read noting in read how much has come.
std::string readcounting(int fd, std::atomic<std::size_t> &read)
{
	std::string answer;
	char buf[1 << 16];
	for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
		answer.append(buf, static_cast<std::size_t>(n));
		read = answer.size();
	}
	return answer;
}

// A file written as it is read into a pipe, a FIFO, a terminal (or its
// master) or a socket of bytes whose reader does not read on: a writer that
// opens the file meanwhile waits only until the rest is in memory, long before
// the copy is out (the output holds little of it, and is still unread when the
// writer gets in), whatever it then does, and the answer is the file as
// it was, status 0.  A writer that does not wait is refused (EAGAIN) while
// the lease stands, and gets in as soon.  SIGURG from elsewhere, the
// signal of the lease's break, changes none of that.
TEST(stream, writer_waits_until_the_rest_is_in_memory)
{
	const std::size_t size = 64 << 20;
	std::string body = echoed(size);
	struct {
		const char *name;
		bool nonblocking;
		std::size_t cut, grow;
		char over; // bytes overwritten at the start with this, or 0
		int signals;
	} cases[] = {
	        {"cut_short", false, 4 << 20, 0, 0, 0},
	        {"grown", false, 0, 1 << 20, 0, 0},
	        {"overwritten", false, 0, 0, 'b', 0},
	        {"without_waiting", true, 0, 0, 'b', 0},
	        {"after_two_stray_signals", false, 0, 0, 'b', 2},
	};
	for (const char *kind :
	     {"pipe", "FIFO", "terminal", "terminal's master", "socket"})
		for (auto &k : cases) {
			std::string what = std::string(kind) + ", " + k.name;
			output out(kind);
			ASSERT_GE(out.theirs, 0) << what;
			scratch name = namedfile(body);
			int refusals = 0;
			int w = -1;
			result r = streamheld(name, out, k.signals, [&](pid_t) {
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
					        ftruncate(w, static_cast<off_t>(
					                             k.cut)),
					        0);
				}
				if (k.over)
					putall(w, std::string(1 << 20, k.over));
				lseek(w, 0, SEEK_END);
				putall(w, std::string(k.grow, 'g'));
				close(w);
			});
			EXPECT_GE(w, 0) << what << ": " << std::strerror(errno);
			// A terminal's master, which cannot be opened again
			// without a wait, has the rest read into memory at
			// once: no writer waits at all.
			bool streams =
			        std::string_view(kind) != "terminal's master";
			if (k.nonblocking && streams) {
				EXPECT_GT(refusals, 0) << what;
			}
			EXPECT_EXACT(r, body, what);
		}
}

// The most memory the process pid has held so far, in KiB; -1 where it
// cannot be told.
long peakof(pid_t pid)
{
	std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
	std::size_t at = status.find("VmHWM:");
	return at == std::string::npos ? -1
	                               : std::atol(status.c_str() + at + 6);
}

// SIGURG from elsewhere, the signal of the lease's break, is no break:
// the rest is not taken into memory, which stays small, and the lease
// still holds off a writer that does not wait.
TEST(stream, stray_signals_are_no_break)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	std::string body = echoed(64 << 20);
	scratch name = namedfile(body);
	output out("pipe");
	long kib = -1;
	int w = 0, err = 0;
	result r = streamheld(name, out, 3, [&](pid_t pid) {
		usleep(200000);
		kib = peakof(pid);
		// Refused, this starts the lease's break: looked at last.
		w = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		err = errno;
		if (w >= 0)
			close(w);
	});
	EXPECT_GT(kib, 0);
	EXPECT_LE(kib, 16 << 10) << "KiB";
	EXPECT_LT(w, 0) << "a writer let in";
	EXPECT_EQ(err, EAGAIN);
	EXPECT_EXACT(r, body, "");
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
	std::string answer = readcounting(c.out, read);
	close(c.out);
	c.out = -1;
	result r = collect(c);
	writer.join();
	close(s.in);
	EXPECT_LT(seen, size / 2) << "let in only as the copy ended";
	r.out = answer;
	EXPECT_EXACT(r, body, "");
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
	output out("pipe");
	setup s;
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	s.out = out.theirs;
	s.aslimit = 64L << 20;
	s.alarm = 20;
	child c = start(s);
	close(out.theirs);
	out.theirs = -1;
	ASSERT_TRUE(out.full());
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
	std::string answer = readcounting(out.ours, read);
	result r = collect(c);
	writer.join();
	close(s.in);
	EXPECT_GE(seen, size - (2 << 20)) << "let in before the copy was out";
	r.out = answer;
	EXPECT_EXACT(r, body, "");
}

} // namespace
