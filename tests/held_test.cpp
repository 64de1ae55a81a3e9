// A pipe's input held in pipes of the program's own: exact at the edges
// of what they hold, held out of the process's memory, holding only the
// program's own copies, and giving way where pipes cannot be had.
#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t MiB = 1 << 20;

// Exact at the edges of what the pipes hold (1 MiB each), where the
// descriptors allow one, two or none (RLIMIT_NOFILE 12, 20 and 7: an
// eighth of those the limit leaves above the first pipe's, 3 and 4), and
// at the most they hold, 64 MiB: a byte short,
// at and a byte past each, and of the first piece (128 KiB, read into the
// store until the input goes on past it), each with a final line feed and
// without.
TEST(held, exact_at_the_edges_of_what_it_holds)
{
	const struct {
		long nofile; // 0 for as it is
		std::size_t size;
	} cases[] = {
	        {12, MiB - 1},         {12, MiB},         {12, MiB + 1},
	        {20, (128 << 10) - 1}, {20, 128 << 10},   {20, (128 << 10) + 1},
	        {20, MiB + 1},         {20, 2 * MiB - 1}, {20, 2 * MiB},
	        {20, 2 * MiB + 1},     {7, MiB + 1},      {0, 64 * MiB - 1},
	        {0, 64 * MiB},         {0, 64 * MiB + 1},
	};
	for (auto &k : cases)
		for (char last : {'\n', 'z'}) {
			std::string in = echoed(k.size);
			in.back() = last;
			std::string what = std::to_string(k.size) + " bytes, " +
			                   (last == 'z' ? "no " : "") +
			                   "line feed, RLIMIT_NOFILE " +
			                   std::to_string(k.nofile);
			setup s;
			s.nofile = k.nofile;
			result r = run(in, s);
			EXPECT_EXACT(r, in, what);
		}
}

// What the pipes hold is the kernel's memory, not the process's: 48 MiB
// through a pipe in a few MiB.
TEST(held, out_of_the_processs_memory)
{
	NEED_PLAIN_BUILD("its own memory would be counted");
	NEED_GNU_TIME();
	std::string in = echoed(48 * MiB);
	scratch log = namedfile();
	setup s;
	s.runner = timed(log, "");
	result r = run(in, s);
	long kib = peakkib(log);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.out == in + "\n") << r.out.size() << " bytes";
	EXPECT_GT(kib, 0);
	EXPECT_LE(kib, 8 << 10) << "KiB";
}

// Only the program's own copies are held.  A writer that splices a file
// into the input pipe puts the file's own pages there; held as they are,
// they would change with the file.  Rewritten once the input has ended,
// before the answer is read, the file leaves the answer as it was.
TEST(held, only_its_own_copies)
{
	const std::size_t size = 16 * MiB;
	std::string before(size, 'a');
	scratch name = namedfile(before);
	int f = open(name.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(f, 0);
	child c = start();
	for (loff_t at = 0; at < static_cast<loff_t>(size);) {
		ssize_t n = splice(f, &at, c.in, nullptr, size, 0);
		ASSERT_GT(n, 0) << std::strerror(errno);
	}
	close(c.in);
	c.in = -1;
	// The answer begun: the input has ended, all of it read.
	char first;
	ASSERT_EQ(read(c.out, &first, 1), 1);
	std::string after(size, 'b');
	ASSERT_EQ(pwrite(f, after.data(), size, 0), static_cast<ssize_t>(size));
	close(f);
	result r = collect(c);
	r.out = first + r.out;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.find('b'), std::string::npos)
	        << "changed with the file";
	EXPECT_TRUE(r.out == before + "\n") << r.out.size() << " bytes";
}

// A user whose pipe quota is spent (pipe-user-pages-soft: pipes of the
// user's own, raised until the kernel refuses) gets pipes of the least
// size, and no larger: the store takes the input, exactly.  As root, for a
// user of its own choosing (nobody, 65534).
TEST(held, pipe_quota_spent)
{
	NEED_STRACE();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to run as another user";
	int ready[2];
	ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
	pid_t holder = fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		// Only async-signal-safe calls from here on.
		if (setresgid(65534, 65534, 65534) != 0 ||
		    setresuid(65534, 65534, 65534) != 0)
			_exit(1);
		for (int i = 0; i < 4096; i++) {
			int p[2];
			if (pipe2(p, O_CLOEXEC) != 0)
				_exit(1);
			close(p[1]);
			if (fcntl(p[0], F_SETPIPE_SZ, 1 << 20) < 0)
				break;
		}
		char y = 'y';
		if (write(ready[1], &y, 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char y = 0;
	ASSERT_EQ(read(ready[0], &y, 1), 1);
	close(ready[0]);
	std::string in = echoed(24 * MiB);
	scratch log = namedfile();
	ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
	// The program copied where that user can run it: the build's folder
	// may be one that only its owner can enter (a clone in mktemp's).
	scratch dir = scratchdir();
	std::string copy = dir.name + "/linkecho";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	ASSERT_TRUE(writefile(copy, slurp(program)));
	ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
	const char *built = program;
	program = copy.c_str();
	setup s;
	s.uid = 65534;
	s.runner = traced("-e trace=fcntl", log);
	result r = run(in, s);
	program = built;
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	// 127: nothing could be started as that user, as where the root
	// folder is one only its owner may enter (a chroot made in mktemp's).
	if (r.status == 127 && r.out.empty())
		GTEST_SKIP() << "nobody cannot run strace here";
	std::string trace = slurp(log);
	std::size_t at = trace.find("F_SETPIPE_SZ, 1048576)");
	for (; at != std::string::npos &&
	       trace.substr(at, trace.find('\n', at) - at).find("EPERM") ==
	               std::string::npos;
	     at = trace.find("F_SETPIPE_SZ, 1048576)", at + 1))
		;
	EXPECT_NE(at, std::string::npos)
	        << "its pipes not refused their size: " << trace;
	EXPECT_EXACT(r, in, "");
}

} // namespace
