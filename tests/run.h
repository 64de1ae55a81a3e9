// Runs the built linkecho as a child process, the way a shell pipeline
// would, and holds the helpers the test programs share.  Linking it gives
// a test program its main.
#ifndef RUN_H
#define RUN_H

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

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
	long nofile = 0;      // RLIMIT_NOFILE, or 0 for as it is
	// RLIMIT_STACK: this many bytes beyond what the environment and the
	// command line take, which the limit counts too; 0 for none.
	long stacklimit = 0;
	// Run through this command, words split at spaces, in place of
	// LINKECHO_RUNNER (traced, say); "" for none at all.
	std::optional<std::string> runner;
	// Run as this user, and its group of the same number, with no other
	// groups (root only); 0 for as it is.  Where that cannot be done the
	// child exits with status 125.
	unsigned uid = 0;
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

// The program under test: the build's, or LINKECHO_PROGRAM.
extern const char *program;
// The fixed answer to an input that begins with 'T': the tests' own copy,
// written apart from the program's, so that a change to either is caught.
// A plain array, constant-initialised: ready whenever a table is built.
extern const char fixedanswer[];
// The answer to the bytes of an input, by the rules alone: the model the
// tests compare the program with.
std::string answerto(std::string_view in);
// Expects r to be the exact answer to in, with status 0 and nothing on
// standard error; each failure names the case what, and the caller's line.
#define EXPECT_EXACT(r, in, what)                                              \
	expectexact((r), (in), (what), __FILE__, __LINE__)
struct result;
void expectexact(const result &r, std::string_view in, const std::string &what,
                 const char *file, int line);

// What the program writes to standard error: "linkecho: WHAT", then its
// C library's text for err unless it is 0, and a line feed.  That library
// is told by the build's libcinfo, or by LINKECHO_LIBCINFO: one built
// against the same library as LINKECHO_PROGRAM, run through
// LINKECHO_RUNNER as the program is.
std::string message(const char *what, int err = 0);
// Says on standard output that row of a table cannot run here, and why, in
// words that do not tell CTest the whole test was skipped ("[  SKIPPED ]"
// would, whatever the other rows do): the test still fails when another
// row does.  Noted for CTest's last lines too, as each skipped test is
// (main, in run.cpp).
void skiprow(const std::string &row, const std::string &why);
// Whether the program's C library is glibc major.minor or later; where it
// is not, says so with skiprow.
bool needglibc(int major, int minor, const std::string &row, const char *why);

// n pseudo-random bytes, the same for the same seed.
std::string bytes(std::size_t n, unsigned seed);
// The same, but the first an 'a': an input answered by its echo.
std::string echoed(std::size_t n, unsigned seed = 12345);
// The sizes at which the code changes what it does, each tried on either
// side: two pages (the least store, of this system's pages), 64 KiB (a
// file's first read, the least room a read is offered), 1 MiB (a pipe's
// first read, the batches).  The last two are store.cpp's own sizes,
// copied: the tests run whichever build of the program LINKECHO_PROGRAM
// names, as a black box, which cannot tell them.  Set before any table
// that includes this is built.
inline const std::size_t edges[] = {
        2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 1 << 16, 1 << 20};

// The roads of a long echo (doc/design.md), each as the tests lead an
// input down it; a 'T' takes the drain on each, and an empty input none.
enum class road {
	held,       // through a pipe: held in pipes of its own
	whole_pipe, // through a pipe, with too few descriptors for pipes of
	            // its own (RLIMIT_NOFILE 7): read whole
	stream,     // a regular file into a pipe: written as it is read
	copy,       // a regular file into a new regular file: the kernel's copy
	whole_file, // a regular file held open for writing, into a pipe: no
	            // lease can be had, so read whole
};
inline constexpr road roads[] = {road::held, road::whole_pipe, road::stream,
                                 road::copy, road::whole_file};
// What the road exercises, in words: "read whole from a pipe", say.
// s as it leads an input through a pipe down road::whole_pipe: too few
// descriptors for pipes of the program's own.
setup nopipes(setup s);
const char *name(road r);
std::ostream &operator<<(std::ostream &os, road r);
result runroad(road r, std::string_view input, const setup &s = {});
// Runs input down each road, and hands each result to check with its road.
void eachroad(std::string_view input, const setup &s,
              const std::function<void(const result &, road)> &check);

// Whether the program is built with a sanitizer, whose run-time needs more
// memory and stack than some tests leave it, and with ThreadSanitizer.
#ifdef LINKECHO_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#ifdef LINKECHO_TSAN
inline constexpr bool threadsanitized = true;
#else
inline constexpr bool threadsanitized = false;
#endif
#define NEED_PLAIN_BUILD(why)                                                  \
	do {                                                                   \
		if (sanitized)                                                 \
			GTEST_SKIP() << "not under a sanitizer: " << (why);    \
	} while (0)

// Whether the program under test is a build without the Linux-only calls
// (LINKECHO_POSIX=1, as CI's posix stage says of its own): no lease, so
// neither the stream nor the kernel's copy into a file.
bool posixbuild();

// Whether strace can trace the program here: ptrace may be refused, and
// LINKECHO_RUNNER runs it through a command strace cannot follow.
bool canstrace();
#define NEED_STRACE()                                                          \
	do {                                                                   \
		if (!canstrace())                                              \
			GTEST_SKIP() << "strace cannot run here, or "          \
			                "LINKECHO_RUNNER is set";              \
	} while (0)
// A runner (setup::runner) that runs the program under strace, following
// threads, quiet, with options ("-e trace=read -e inject=…"), its trace
// written to log.  The leak checker of a sanitizer build cannot work under
// ptrace; the rest of AddressSanitizer can.
std::string traced(const std::string &options,
                   const std::string &log = "/dev/null");
// Where the program first makes call on descriptor fd when it answers
// input down road via, counting call's calls from 1 as strace's when=
// does (a dynamic loader reads its libraries before the program runs); 0
// where it never does.
int firstcall(const char *call, int fd, road via, const std::string &in);

// The calls that read standard input or may write standard output, for
// strace's -e trace=; and whether a trace of them shows a read of standard
// input at its shared offset that found its end, a read of nothing, before
// any write to standard output: the answer held back until the input had
// ended.
extern const char endcalls[];
bool heldback(const std::string &trace);

// One of the program's calls: its name as strace traces it, and its
// number among the calls of that name, as strace's when= counts them (0
// where there is none).
struct nth {
	std::string call;
	int n = 0;
};
// The one among the calls in calls ("fcntl"; "open,openat", since a C
// library opens with either: musl with open) that the program makes on
// the file name, into a pipe or a new file, whose trace holds what (as
// "F_SETLEASE, F_UNLCK").  more follows the calls on strace's command line
// (",pwritev2 -e inject=…").
nth callat(const std::string &name, bool tofile, const char *calls,
           const char *what, const std::string &more = "");

// Whether GNU time is at /usr/bin/time.
bool hasgnutime();
#define NEED_GNU_TIME()                                                        \
	do {                                                                   \
		if (!hasgnutime())                                             \
			GTEST_SKIP() << "no GNU time";                         \
	} while (0)
// A runner that runs runner's command under GNU time, which writes the
// peak memory of the command to log, for peakkib.
std::string timed(const std::string &log, const std::string &runner);
// That peak in KiB: the log's last line, after the one that tells a status
// that is not 0.
long peakkib(const std::string &log);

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
// The same with the file called name as the input, opened read-only as a
// shell's < opens it, for the run alone.
result runon(const std::string &name, setup s = {});
void putall(int fd, std::string_view data);
std::string readall(int fd);
// The whole of the file called name, or "(unreadable)".
std::string slurp(const std::string &name);
// Writes data to the file called name, made or emptied; false where that
// fails.
bool writefile(const std::string &name, const std::string &data);
// Runs a shell command, its output dropped; whether it exited with 0.
bool sh(const std::string &command);

// A path of the test's own, removed with all it holds when the scratch
// goes out of scope, at the test's end or when a failed assertion ends it
// early; what is mounted beneath a folder is detached first.
struct scratch {
	explicit scratch(std::string path) : name(std::move(path))
	{
	}
	scratch(scratch &&other) noexcept;
	scratch &operator=(scratch &&) = delete;
	~scratch();
	const char *c_str() const
	{
		return name.c_str();
	}
	operator const std::string &() const
	{
		return name;
	}
	std::string name;
};
// A new regular file holding data, in folder ("/tmp/linkecho-test-…").
scratch namedfile(std::string_view data = {},
                  const std::string &folder = "/tmp");
// A new empty folder in folder.
scratch scratchdir(const std::string &folder = "/tmp");
// A new regular file, already unlinked, holding data, its offset at 0,
// open for access (O_RDWR, O_RDONLY).
int tempfile(std::string_view data = {}, int access = O_RDWR);

// An output of a kind that the stream writes into ("pipe", "FIFO",
// "terminal" or "terminal's master", raw, so that it changes no byte, or
// "socket", of bytes), as
// standard output (theirs, for setup::out; close it once the child is
// started), and the test's end of it (ours).  theirs is -1 where it cannot
// be made.
struct output {
	explicit output(const char *kind);
	output(const output &) = delete;
	output &operator=(const output &) = delete;
	~output();
	// Waits until what is queued for us stops growing for 200 ms, its
	// writer waiting on its reader; false where it never does in 10 s.
	bool full() const;
	// All that is left for us, to its end, or, for a terminal's master,
	// until writer has ended and nothing more comes.
	std::string rest(pid_t writer = -1) const;
	const char *kind;
	int theirs = -1, ours = -1;

      private:
	std::string fifo; // a FIFO's folder, removed with it
	int keep = -1;    // a master, kept open beside the one given out
};

// Gives the test process a mount namespace of its own, its mounts private,
// so that what it mounts is seen by it and its children alone and goes
// with it; "" where it has one, else why not (it needs root).
std::string ownmounts();

#endif
