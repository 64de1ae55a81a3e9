// floor: the floor of a fixed answer, for the benchmark.
//
//   cat FILE | floor | cat        floor <FILE >/dev/null
//
// Standard input, a pipe, is widened as far as an unprivileged process may
// by default and spliced into /dev/null to its end, or, a file, sent there
// by sendfile; then one line is written: the least that any program
// reading its input to the end can do, so what is left through a pipe is
// the feeding cat's own cost of writing into it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
	std::perror(what);
	std::exit(1);
}

} // namespace

int main()
{
	fcntl(0, F_SETPIPE_SZ, 1 << 20); // a failure only leaves it slower
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null < 0)
		fail("drain: /dev/null");
	bool pipe = true;
	for (;;) {
		ssize_t n = pipe ? splice(0, nullptr, null, nullptr, 1 << 30, 0)
		                 : sendfile(null, 0, nullptr, 1 << 30);
		if (n == 0)
			break;
		if (n < 0 && pipe && errno == EINVAL)
			pipe = false; // not a pipe: a file
		else if (n < 0 && errno != EINTR)
			fail(pipe ? "drain: splice" : "drain: sendfile");
	}
	static const char line[] = "drained\n";
	if (write(1, line, sizeof line - 1) != sizeof line - 1)
		fail("drain: write");
	return 0;
}
