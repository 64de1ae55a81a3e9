#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Another build of the program may be tried instead, and run through a
// command such as an emulator (LINKECHO_RUNNER=qemu-aarch64).
const char *program = std::getenv("LINKECHO_PROGRAM")
                              ? std::getenv("LINKECHO_PROGRAM")
                              : LINKECHO;
static const char *envrunner = std::getenv("LINKECHO_RUNNER");

const char fixedanswer[] =
        "Tova e link kum nai noviq\n"
        "Quilbo browser:\n"
        "<a href=\"http://www.example.com\">http://www.example.com</a>\n"
        "a tova ne e: ftp://ftp.example.com/quilbo.comma\n";

std::string answerto(std::string_view in)
{
	if (!in.empty() && in[0] == 'T')
		return fixedanswer;
	std::string s(in);
	if (s.empty() || s.back() != '\n')
		s += '\n';
	return s;
}

void expectexact(const result &r, std::string_view in, const std::string &what,
                 const char *file, int line)
{
	testing::ScopedTrace trace(file, line, what);
	std::string want = answerto(in);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == want)
	        << r.out.size() << " bytes, want " << want.size();
}

namespace {

// libcinfo's answer to arg (see message in run.h), its line feed dropped.
std::string libcinfo(const std::string &arg)
{
	static std::map<std::string, std::string> known;
	auto it = known.find(arg);
	if (it != known.end())
		return it->second;
	const char *given = std::getenv("LINKECHO_LIBCINFO");
	std::vector<std::string> words;
	std::istringstream line(given && envrunner ? envrunner : "");
	for (std::string w; line >> w;)
		words.push_back(w);
	words.push_back(given ? given : LINKECHO_LIBCINFO);
	std::string helper = words.back();
	if (!arg.empty())
		words.push_back(arg);
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		throw std::runtime_error("libcinfo: pipe failed");
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(p[1]);
	std::string out = pid > 0 ? readall(p[0]) : "";
	close(p[0]);
	int st = -1;
	while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	if (pid < 0 || st != 0 || out.empty() || out.back() != '\n')
		throw std::runtime_error(helper + " " + arg + " failed");
	out.pop_back();
	return known[arg] = out;
}

} // namespace

std::string message(const char *what, int err)
{
	std::string s = std::string("linkecho: ") + what;
	if (err)
		s += ": " + libcinfo(std::to_string(err));
	return s + "\n";
}

namespace {

// Appends line to the file that LINKECHO_SKIPS names, where CTest sets it
// (tests/CMakeLists.txt), for its post-test step to show: in one write, so
// that tests run at once do not interleave theirs.
void noteskip(const std::string &line)
{
	const char *file = std::getenv("LINKECHO_SKIPS");
	int fd = file ? open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
	                     0644)
	              : -1;
	if (fd < 0)
		return;
	std::string s = line + "\n";
	if (write(fd, s.data(), s.size()) < 0)
		std::perror(file);
	close(fd);
}

// The running test's name as CTest knows it: SUITE.NAME.
std::string testname(const testing::TestInfo &t)
{
	return std::string(t.test_suite_name()) + "." + t.name();
}

// Notes each test that GTEST_SKIP ended, with its reason on one line.
struct skipnoter : testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &t) override
	{
		const testing::TestResult &r = *t.result();
		if (!r.Skipped())
			return;
		std::string why;
		for (int i = 0; i < r.total_part_count(); i++) {
			const testing::TestPartResult &p =
			        r.GetTestPartResult(i);
			if (!p.skipped())
				continue;
			std::istringstream words(p.message());
			for (std::string w; words >> w;)
				why += (why.empty() ? "" : " ") + w;
		}
		noteskip("skipped: " + testname(t) + ": " +
		         (why.empty() ? "no reason given" : why));
	}
};

} // namespace

void skiprow(const std::string &row, const std::string &why)
{
	std::printf("%s: row skipped: %s\n", row.c_str(), why.c_str());
	const testing::TestInfo *t =
	        testing::UnitTest::GetInstance()->current_test_info();
	noteskip("skipped row: " + (t ? testname(*t) : "?") + ": " + row +
	         ": " + why);
}

bool needglibc(int major, int minor, const std::string &row, const char *why)
{
	std::string lib = libcinfo("");
	int a = 0, b = 0;
	// Compares numbers, not text: "glibc 2.4" gives 2 and 4, which is older than 2.34. A library
	// whose answer has another form fails the match and the row is skipped.
	if (std::sscanf(lib.c_str(), "glibc %d.%d", &a, &b) == 2 &&
	    (a > major || (a == major && b >= minor)))
		return true;
	skiprow(row,
	        std::string(why) + " (the program's C library: " + lib + ")");
	return false;
}

bool posixbuild()
{
	const char *posix = std::getenv("LINKECHO_POSIX");
	return posix && std::string_view(posix) == "1";
}

bool canstrace()
{
	static const bool yes =
	        envrunner == nullptr && std::system("strace -o /dev/null true "
	                                            ">/dev/null 2>&1") == 0;
	return yes;
}

std::string traced(const std::string &options, const std::string &log)
{
	return "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + log + " " +
	       options;
}

nth callat(const std::string &name, bool tofile, const char *calls,
           const char *what, const std::string &more)
{
	scratch log = namedfile();
	setup s;
	s.outfile = tofile;
	s.runner = traced(std::string("-e trace=") + calls + more, log);
	runon(name, s);
	std::string trace = slurp(log);
	std::istringstream lines(trace);
	std::map<std::string, int> seen;
	for (std::string line; std::getline(lines, line);) {
		// "PID call(args) = result", or "call(" after a resumed line's
		// "<... call resumed>" is not one.
		std::size_t open = line.find('(');
		std::size_t from = line.rfind(' ', open);
		if (open == line.npos || line.find("resumed>") != line.npos)
			continue;
		std::string call = line.substr(from + 1, open - from - 1);
		int n = ++seen[call];
		if (line.find(what) != line.npos)
			return {call, n};
	}
	return {};
}

namespace {

// The position of the first call of name on descriptor fd in an strace
// log, counting name's calls from 1; 0 where there is none.
int firston(const std::string &trace, const std::string &name, int fd)
{
	std::string arg = std::to_string(fd);
	int n = 0;
	for (std::size_t at = 0;
	     (at = trace.find(" " + name + "(", at)) != std::string::npos;
	     at++) {
		n++;
		std::size_t from = at + name.size() + 2;
		if (trace.compare(from, arg.size() + 1, arg + ",") == 0 ||
		    trace.compare(from, arg.size() + 1, arg + ")") == 0)
			return n;
	}
	return 0;
}

} // namespace

const char endcalls[] = "read,pread64,recvmsg,write,pwrite64,pwritev2,writev,"
                        "sendto,sendmsg,vmsplice,splice,copy_file_range,"
                        "sendfile";

bool heldback(const std::string &trace)
{
	std::istringstream lines(trace);
	for (std::string line; std::getline(lines, line);) {
		// "PID call(args) = result", or a resumed line's "<... call
		// resumed>", which is not one.
		std::size_t open = line.find('(');
		std::size_t from = line.rfind(' ', open);
		if (open == line.npos || from == line.npos ||
		    line.find("resumed>") != line.npos)
			continue;
		std::string call = line.substr(from + 1, open - from - 1);
		std::string args = line.substr(open + 1);
		bool in = args.rfind("0, ", 0) == 0;
		bool ends = line.size() > 4 &&
		            line.compare(line.size() - 4, 4, " = 0") == 0;
		// Not a pread: one of a byte at a file's size is how a road
		// that writes as it reads finds the end before it begins.
		if ((call == "read" || call == "recvmsg") && in && ends)
			return true;
		// Each writer of its own output: the descriptor is its first
		// argument, splice's third and copy_file_range's third.
		std::size_t comma = 0;
		int skip =
		        call == "splice" || call == "copy_file_range" ? 2 : 0;
		for (int i = 0; i < skip && comma != args.npos; i++)
			comma = args.find(", ", comma + 1);
		if (call != "read" && call != "pread64" && call != "recvmsg" &&
		    comma != args.npos &&
		    args.compare(skip ? comma + 2 : 0, 3, "1, ") == 0)
			return false;
	}
	return false;
}

int firstcall(const char *call, int fd, road via, const std::string &in)
{
	scratch log = namedfile();
	setup s;
	s.runner = traced(std::string("-e trace=") + call, log.name);
	runroad(via, in, s);
	return firston(slurp(log.name), call, fd);
}

bool hasgnutime()
{
	return access("/usr/bin/time", X_OK) == 0;
}

std::string timed(const std::string &log, const std::string &runner)
{
	return "/usr/bin/time -f %M -o " + log + " " + runner;
}

long peakkib(const std::string &log)
{
	std::string text = slurp(log);
	std::size_t nl = text.size() > 1 ? text.rfind('\n', text.size() - 2)
	                                 : std::string::npos;
	return std::atol(text.c_str() + (nl == std::string::npos ? 0 : nl + 1));
}

// A linear congruential generator whose unsigned arithmetic wraps; each byte is bits 16 to 23 of
// the state. With seed 1 the state becomes 1103527590, so the first byte is 0xC6.
std::string bytes(std::size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		s[i] = static_cast<char>(seed >> 16);
	}
	return s;
}

std::string echoed(std::size_t n, unsigned seed)
{
	std::string s = bytes(n, seed);
	if (n > 0)
		s[0] = 'a';
	return s;
}

namespace {

// Reads errno, so call it straight after the failing call.
void fail(const char *what)
{
	throw std::runtime_error(std::string(what) + ": " +
	                         std::strerror(errno));
}

// Close-on-exec drops the original descriptors in the child, while the copies dup2 makes stay
// open. Otherwise the child would hold the write end of its own input and never reach its end.
void pipeto(int p[2])
{
	if (pipe2(p, O_CLOEXEC) < 0)
		fail("pipe");
}

// A mount namespace of the caller's own, its mounts private; whether it
// has one.  System calls alone, for a child between fork and exec.
bool privatemounts()
{
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Detaches whatever is mounted at or beneath the folder dir, the deepest
// first.
void unmountbeneath(const std::string &dir)
{
	std::istringstream mounts(slurp("/proc/self/mounts"));
	std::vector<std::string> points;
	for (std::string device, point, rest; mounts >> device >> point;) {
		std::getline(mounts, rest);
		if (point == dir || point.rfind(dir + "/", 0) == 0)
			points.push_back(point);
	}
	std::sort(points.begin(), points.end(),
	          [](const std::string &a, const std::string &b) {
		          return a.size() > b.size();
	          });
	for (const std::string &p : points)
		umount2(p.c_str(), MNT_DETACH);
}

} // namespace

child start(const setup &s)
{
	int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
	if (s.in < 0 && !s.closein)
		pipeto(in);
	if (s.out < 0 && !s.closeout)
		pipeto(out);
	pipeto(err);
	if (s.nonblock && in[1] >= 0)
		fcntl(in[0], F_SETFL, O_NONBLOCK);
	if (s.nonblockout && out[1] >= 0) {
		// A small pipe fills at once, so the child must wait for room.
		fcntl(out[1], F_SETPIPE_SZ, 4096);
		fcntl(out[1], F_SETFL, O_NONBLOCK);
	}
	// The command line, made before fork: the child may not allocate.
	std::vector<std::string> words;
	std::istringstream line(s.runner    ? *s.runner
	                        : envrunner ? envrunner
	                                    : "");
	for (std::string w; line >> w;)
		words.push_back(w);
	words.push_back(program);
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	rlim_t stack = static_cast<rlim_t>(s.stacklimit);
	for (char **p : {environ, argv.data()})
		for (; stack && *p; p++)
			stack += std::strlen(*p) + 1 + sizeof *p;
	child c;
	c.pid = fork();
	if (c.pid < 0)
		fail("fork");
	if (c.pid == 0) {
		// Only async-signal-safe calls from here on.
		int i = s.closein ? -1 : s.in >= 0 ? s.in : in[0];
		int o = s.closeout ? -1 : s.out >= 0 ? s.out : out[1];
		if (i >= 0 && dup2(i, 0) < 0)
			_exit(126);
		if (o >= 0 && dup2(o, 1) < 0)
			_exit(126);
		if (dup2(err[1], 2) < 0)
			_exit(126);
		if (s.closein)
			close(0);
		if (s.closeout)
			close(1);
		signal(SIGPIPE, s.ignpipe ? SIG_IGN : SIG_DFL);
		if (s.aslimit) {
			rlimit rl = {static_cast<rlim_t>(s.aslimit),
			             static_cast<rlim_t>(s.aslimit)};
			setrlimit(RLIMIT_AS, &rl);
		}
		if (s.nofile) {
			rlimit rl = {static_cast<rlim_t>(s.nofile),
			             static_cast<rlim_t>(s.nofile)};
			setrlimit(RLIMIT_NOFILE, &rl);
		}
		if (s.fsizelimit) {
			rlimit rl = {static_cast<rlim_t>(s.fsizelimit),
			             static_cast<rlim_t>(s.fsizelimit)};
			setrlimit(RLIMIT_FSIZE, &rl);
			signal(SIGXFSZ, SIG_IGN);
		}
		if (stack) {
			rlimit rl = {stack, stack};
			setrlimit(RLIMIT_STACK, &rl);
		}
		if (s.bind[0] &&
		    (!privatemounts() || mount(s.bind[0], s.bind[1], nullptr,
		                               MS_BIND, nullptr) != 0))
			_exit(125);
		if (s.nocaplease && prctl(PR_CAPBSET_DROP, CAP_LEASE) != 0)
			_exit(125);
		if (s.uid && (setgroups(0, nullptr) != 0 ||
		              setresgid(s.uid, s.uid, s.uid) != 0 ||
		              setresuid(s.uid, s.uid, s.uid) != 0))
			_exit(125);
		if (s.alarm)
			alarm(s.alarm); // outlives exec
		if (s.cpus) {
			// The first few of those it may run on now.
			cpu_set_t all, some;
			CPU_ZERO(&some);
			sched_getaffinity(0, sizeof all, &all);
			for (int c = 0, n = 0; c < CPU_SETSIZE && n < s.cpus;
			     c++)
				if (CPU_ISSET(c, &all)) {
					CPU_SET(c, &some);
					n++;
				}
			sched_setaffinity(0, sizeof some, &some);
		}
		execvp(argv[0], argv.data());
		_exit(127);
	}
	if (in[0] >= 0)
		close(in[0]);
	if (out[1] >= 0)
		close(out[1]);
	close(err[1]);
	c.in = in[1];
	c.out = out[0];
	c.err = err[0];
	return c;
}

void reap(const child &c, result &r)
{
	int st;
	while (waitpid(c.pid, &st, 0) < 0)
		if (errno != EINTR)
			fail("waitpid");
	if (WIFEXITED(st))
		r.status = WEXITSTATUS(st);
	else if (WIFSIGNALED(st))
		r.signal = WTERMSIG(st);
}

// Reading comes before waiting, since a child blocked on a full pipe never exits. c.in is left
// alone, so the caller closes it first if the child reads to the end of its input.
result collect(const child &c)
{
	result r;
	if (c.out >= 0) {
		r.out = readall(c.out);
		close(c.out);
	}
	r.err = readall(c.err);
	close(c.err);
	reap(c, r);
	return r;
}

result run(std::string_view input, const setup &given)
{
	setup s = given;
	int out = -1;
	if (s.outfile)
		s.out = out = tempfile();
	child c = start(s);
	result r;
	// The child may answer before it has read everything (an error), so
	// feed and drain at once.
	int in = c.in;
	// A blocking write of a large input could wait on a child that is itself waiting for its
	// output to be read.
	if (in >= 0)
		fcntl(in, F_SETFL, O_NONBLOCK);
	if (in >= 0 && input.empty()) {
		close(in);
		in = -1;
	}
	int pipeout = c.out, err = c.err;
	char buf[1 << 16];
	// poll skips negative descriptors and leaves their revents 0, so setting one to -1 retires it.
	while (in >= 0 || pipeout >= 0 || err >= 0) {
		pollfd p[3] = {{in, POLLOUT, 0},
		               {pipeout, POLLIN, 0},
		               {err, POLLIN, 0}};
		if (poll(p, 3, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		// Also true when the child has closed its input: the write then fails with EPIPE and
		// feeding stops.
		if (p[0].revents) {
			ssize_t n = write(in, input.data(), input.size());
			if (n > 0)
				input.remove_prefix(static_cast<size_t>(n));
			if (n < 0 || input.empty()) {
				close(in);
				in = -1;
			}
		}
		for (int k = 1; k < 3; k++) {
			// A hang-up counts too; the read then returns 0 and the descriptor is closed.
			if (!p[k].revents)
				continue;
			int &fd = k == 1 ? pipeout : err;
			ssize_t n = read(fd, buf, sizeof buf);
			if (n > 0) {
				(k == 1 ? r.out : r.err).append(buf, n);
			} else {
				close(fd);
				fd = -1;
			}
		}
	}
	reap(c, r);
	if (out >= 0) {
		// The child shares this descriptor's offset and has moved it by writing.
		lseek(out, 0, SEEK_SET);
		r.out = readall(out);
		close(out);
	}
	return r;
}

result runfile(std::string_view input, std::size_t skip, setup s, int access)
{
	int fd = tempfile(input, access);
	lseek(fd, static_cast<off_t>(skip), SEEK_SET);
	s.in = fd;
	result r = run("", s);
	r.offset = lseek(fd, 0, SEEK_CUR);
	close(fd);
	return r;
}

result runon(const std::string &name, setup s)
{
	s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	if (s.in < 0)
		fail(name.c_str());
	result r = run("", s);
	close(s.in);
	return r;
}

setup nopipes(setup s)
{
	// valgrind, as LINKECHO_RUNNER, keeps 12 of the limit for its own,
	// and starts with no fewer.
	bool memcheck = envrunner && std::strstr(envrunner, "valgrind");
	if (!s.nofile)
		s.nofile = memcheck ? 19 : 7;
	return s;
}

const char *name(road r)
{
	switch (r) {
	case road::held:
		return "held in pipes of its own";
	case road::whole_pipe:
		return "read whole from a pipe";
	case road::stream:
		return "streamed from a file into a pipe";
	case road::copy:
		return "copied by the kernel into a file";
	case road::whole_file:
		return "read whole from a file open for writing";
	}
	return "?";
}

std::ostream &operator<<(std::ostream &os, road r)
{
	return os << name(r);
}

result runroad(road r, std::string_view input, const setup &s)
{
	if (r == road::held)
		return run(input, s);
	if (r == road::whole_pipe)
		return run(input, nopipes(s));
	setup f = s;
	f.outfile = r == road::copy;
	return runfile(input, 0, f, r == road::whole_file ? O_RDWR : O_RDONLY);
}

void eachroad(std::string_view input, const setup &s,
              const std::function<void(const result &, road)> &check)
{
	for (road r : roads)
		check(runroad(r, input, s), r);
}

scratch::scratch(scratch &&other) noexcept : name(std::move(other.name))
{
	other.name.clear();
}

scratch::~scratch()
{
	if (name.empty())
		return;
	struct stat st;
	if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		unmountbeneath(name);
	std::error_code ignored;
	std::filesystem::remove_all(name, ignored);
}

scratch namedfile(std::string_view data, const std::string &folder)
{
	std::string name = folder + "/linkecho-test-XXXXXX";
	int fd = mkostemp(name.data(), O_CLOEXEC);
	if (fd < 0)
		fail(("a new file in " + folder).c_str());
	scratch s(name);
	putall(fd, data);
	close(fd);
	return s;
}

scratch scratchdir(const std::string &folder)
{
	std::string name = folder + "/linkecho-test-XXXXXX";
	if (mkdtemp(name.data()) == nullptr)
		fail(("a new folder in " + folder).c_str());
	return scratch(name);
}

std::string slurp(const std::string &name)
{
	int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
	std::string s = fd >= 0 ? readall(fd) : "(unreadable)";
	close(fd);
	return s;
}

bool writefile(const std::string &name, const std::string &data)
{
	int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
	              0600);
	if (fd < 0)
		return false;
	putall(fd, data);
	return close(fd) == 0;
}

bool sh(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

int tempfile(std::string_view data, int access)
{
	scratch f = namedfile(data);
	int fd = open(f.c_str(), access | O_CLOEXEC);
	if (fd < 0)
		fail("tempfile");
	return fd;
}

std::string ownmounts()
{
	if (geteuid() != 0)
		return "needs root, for mounts";
	if (!privatemounts())
		return std::string("no mount namespace: ") +
		       std::strerror(errno);
	return "";
}

// Carries on after short and interrupted writes. Any other error throws, including EAGAIN from a
// non-blocking descriptor.
void putall(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t n = write(fd, data.data(), data.size());
		if (n < 0 && errno != EINTR)
			fail("write");
		if (n > 0)
			data.remove_prefix(static_cast<size_t>(n));
	}
}

// Starts at the current offset and leaves fd open. On a pipe it returns only once every write end
// is closed.
std::string readall(int fd)
{
	std::string s;
	char buf[1 << 16];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail("read");
		if (n == 0)
			return s;
		s.append(buf, static_cast<size_t>(n));
	}
}

// Every test program's: a child that stops reading must fail the test
// process's write, not end it, so SIGPIPE is ignored before any test runs;
// and each skipped test is noted with its reason.  Descriptors 0 to 2 that
// it was started without (CI may give it no standard input) are opened on
// /dev/null first: else a test's first file would be opened as one of
// them, and a child's dup2 of it onto itself would leave it close-on-exec.
int main(int argc, char **argv)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
			std::perror("/dev/null");
			return 1;
		}
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new skipnoter);
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
		std::perror("signal");
		return 1;
	}
	return RUN_ALL_TESTS();
}

output::output(const char *k) : kind(k)
{
	std::string_view v = k;
	if (v == "pipe") {
		int p[2];
		if (pipe2(p, O_CLOEXEC) == 0) {
			ours = p[0];
			theirs = p[1];
		}
	} else if (v == "FIFO") {
		char d[] = "/tmp/linkecho-fifo-XXXXXX";
		if (mkdtemp(d)) {
			fifo = d;
			std::string f = fifo + "/fifo";
			// Its reader first, so that the writer's open does not
			// wait.
			if (mkfifo(f.c_str(), 0600) == 0)
				ours = open(f.c_str(),
				            O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			if (ours >= 0) {
				theirs = open(f.c_str(), O_WRONLY | O_CLOEXEC);
				fcntl(ours, F_SETFL, 0);
			}
		}
	} else if (v == "terminal" || v == "terminal's master") {
		int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		int slave = -1;
		if (master >= 0 && grantpt(master) == 0 &&
		    unlockpt(master) == 0)
			slave = open(ptsname(master),
			             O_RDWR | O_NOCTTY | O_CLOEXEC);
		termios t;
		if (slave >= 0 && tcgetattr(slave, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(slave, TCSANOW, &t);
		}
		bool direct = v == "terminal";
		ours = direct ? master : slave;
		theirs = direct ? slave : master;
		// The master kept open here too: closed by its last holder, it
		// would hang the slave up, and drop what is still to be read.
		if (!direct && slave >= 0)
			keep = fcntl(master, F_DUPFD_CLOEXEC, 0);
	} else if (v == "socket") {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) ==
		    0) {
			ours = sv[0];
			theirs = sv[1];
		}
	}
}

output::~output()
{
	if (keep >= 0)
		close(keep);
	if (ours >= 0)
		close(ours);
	if (theirs >= 0)
		close(theirs);
	if (!fifo.empty()) {
		unlink((fifo + "/fifo").c_str());
		rmdir(fifo.c_str());
	}
}

bool output::full() const
{
	int last = -1, still = 0;
	for (int i = 0; i < 10000 && still < 200; i++) {
		int queued = 0;
		ioctl(ours, FIONREAD, &queued);
		still = queued > 0 && queued == last ? still + 1 : 0;
		last = queued;
		usleep(1000);
	}
	return still >= 200;
}

std::string output::rest(pid_t writer) const
{
	std::string s;
	char buf[1 << 16];
	for (;;) {
		pollfd p = {ours, POLLIN, 0};
		int ready = poll(&p, 1, writer > 0 && keep >= 0 ? 50 : -1);
		ssize_t n = ready > 0 ? read(ours, buf, sizeof buf) : 0;
		if (n > 0) {
			s.append(buf, static_cast<std::size_t>(n));
			continue;
		}
		// Where the master is kept open no end comes: the writer's end
		// is, once nothing more is to be read.
		siginfo_t info = {};
		if (ready == 0 &&
		    waitid(P_PID, static_cast<id_t>(writer), &info,
		           WEXITED | WNOHANG | WNOWAIT) == 0 &&
		    info.si_pid == 0)
			continue;
		return s;
	}
}
