// Runs the built linkecho as a child process, the way a shell pipeline would.
#ifndef RUN_H
#define RUN_H

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>

struct setup {
	int in = -1;  // descriptor to give as standard input; -1: a pipe
	int out = -1; // descriptor to give as standard output; -1: a pipe
	bool closein = false;     // start with standard input closed
	bool closeout = false;    // start with standard output closed
	bool nonblock = false;    // make the input pipe non-blocking
	bool nonblockout = false; // make the output pipe non-blocking
	bool ignpipe = false;     // start with SIGPIPE ignored
	long aslimit = 0;         // RLIMIT_AS in bytes, 0 for none
	unsigned alarm = 0;       // seconds until SIGALRM ends it, 0 for never
	int cpus = 0;             // how many CPUs it may run on, 0 for all
	bool outfile = false; // standard output a new regular file, read back
	long fsizelimit = 0;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), or 0
	// RLIMIT_STACK: this many bytes beyond what the environment and the
	// command line take, which the limit counts too; 0 for none.
	long stacklimit = 0;
	// Run through this command, words split at spaces, in place of
	// LINKECHO_RUNNER (strace -e inject=…, say); "" for none at all.
	const char *runner = nullptr;
	// Started without CAP_LEASE, dropped from its bounding set (root
	// only); where that cannot be done the child exits with status 125.
	bool nocaplease = false;
	// The file bind[0] bound over the path bind[1] in a mount namespace of
	// its own (root only); where that cannot be done the child exits with
	// status 125.
	const char *bind[2] = {nullptr, nullptr};
};

struct child {
	pid_t pid = -1;
	int in = -1, out = -1, err = -1; // our ends of the pipes, or -1
};

struct result {
	int status = -1; // exit status, or -1 when killed
	int signal = 0;  // the signal that killed it
	std::string out, err;
	long long offset = -1; // runfile: the input file's offset at the end
};

// Linking this file ignores SIGPIPE in the test process, once, before any
// test runs: a child that stops reading must fail a write, not end the test.
extern const char *program;
// The fixed answer to an input that begins with 'T': the tests' own copy,
// written apart from the program's, so that a change to either is caught.
// A plain array, so that other files' tables built before main can use it.
extern const char fixedanswer[];
// The answer to the bytes of an input, by the rules alone: the model the
// tests compare the program with.
std::string answerto(std::string_view in);

// What the program writes to standard error: "linkecho: WHAT", then its
// C library's text for err unless it is 0, and a line feed.  That library
// is told by the build's libcinfo, or by LINKECHO_LIBCINFO: one built
// against the same library as LINKECHO_PROGRAM, run through
// LINKECHO_RUNNER as the program is.
std::string message(const char *what, int err = 0);
// Says on standard output that row of a table cannot run here, and why, in
// words that do not tell CTest the whole test was skipped ("[  SKIPPED ]"
// would, whatever the other rows do): the test still fails when another
// row does.
void skiprow(const std::string &row, const std::string &why);
// Whether the program's C library is glibc major.minor or later; where it
// is not, says so with skiprow.
bool needglibc(int major, int minor, const std::string &row, const char *why);

// n pseudo-random bytes, the same for the same seed.
std::string bytes(std::size_t n, unsigned seed);
// The same, but the first an 'a': an input answered by its echo.
std::string echoed(std::size_t n, unsigned seed = 12345);
// The sizes at which the code changes what it does, each tried on either side:
// two pages (the least store), 64 KiB (a file's first read, the least room
// a read is offered), 1 MiB (a pipe's first read, the batches).
inline constexpr std::size_t edges[] = {8192, 1 << 16, 1 << 20};

// Whether strace can trace the program here: ptrace may be refused, and
// LINKECHO_RUNNER runs it through a command strace cannot follow.
bool canstrace();
#define NEED_STRACE()                                                          \
	do {                                                                   \
		if (!canstrace())                                              \
			GTEST_SKIP() << "strace cannot run here, or "          \
			                "LINKECHO_RUNNER is set";              \
	} while (0)
// strace, following threads, quiet, as a runner's first words; the leak
// checker of a sanitizer build cannot work under ptrace, the rest of
// AddressSanitizer can.
#define STRACE "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq "

child start(const setup &s = {});
void reap(const child &c, result &r);
// Reads both outputs to their ends, then waits for the child.
result collect(const child &c);
// Feeds the input, closes it, collects both outputs and waits.
result run(std::string_view input, const setup &s = {});
// The same with the input in a regular file, read from offset skip on,
// opened read-only as a shell's < opens it, or for access.
result runfile(std::string_view input, std::size_t skip = 0, setup s = {},
               int access = O_RDONLY);
// The roads of a long echo (doc/design.md), each as the tests lead an
// input down it; a 'T' takes the drain on each, and an input that fits
// the first block none.
enum class road {
	whole_pipe, // through a pipe: read whole
	stream,     // a regular file into a pipe: written as it is read
	copy,       // a regular file into a new regular file: the kernel's copy
	whole_file, // a regular file held open for writing, into a pipe: no
	            // lease can be had, so read whole
};
inline constexpr road roads[] = {road::whole_pipe, road::stream, road::copy,
                                 road::whole_file};
// What the road exercises, in words: "read whole from a pipe", say.
const char *name(road r);
std::ostream &operator<<(std::ostream &os, road r);
result runroad(road r, std::string_view input, const setup &s = {});
// Runs input down each road, and hands each result to check with its road.
void eachroad(std::string_view input, const setup &s,
              const std::function<void(const result &, road)> &check);
void putall(int fd, std::string_view data);
std::string readall(int fd);
// A new regular file, already unlinked, holding data, its offset at 0,
// open for access (O_RDWR, O_RDONLY).
int tempfile(std::string_view data = {}, int access = O_RDWR);
// The same under a name of its own in /tmp, which the caller unlinks; ""
// where none can be made.
std::string namedfile(std::string_view data = {});
// The whole of the file called name, or "(unreadable)".
std::string slurp(const std::string &name);

#endif
