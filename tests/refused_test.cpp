// Calls the kernel or a sandbox may refuse, refused by strace's fault
// injection; and the stream's ways of writing, each refused in turn.
#include "run.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
	        // A pipe's input held in pipes of its own: each of them, its
	        // size or its writes refused, and the store takes the rest;
	        // their splice into the output refused, and a read and a
	        // write take over from where it stopped.
	        {"pipe2", "EMFILE", road::held, &echo},
	        {"fcntl", "EPERM", road::held, &echo},
	        {"write", "ENOMEM", road::held, &echo},
	        {"splice", "EINVAL", road::held, &echo},
	        {"splice", "EIO", road::held, &echo},
	        {"splice", "EAGAIN", road::held, &echo},
	        {"splice", "EINTR", road::held, &echo},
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
	        // Interrupted for ever, as a sandbox may answer: a shortcut
	        // gives way all the same.
	        {"pwritev2", "EINTR", road::stream, &echo},
	        {"poll", "EINTR", road::stream, &echo},
	        {"copy_file_range", "EINTR", road::copy, &echo},
	        {"sendfile", "EINTR", road::stream, &tee},
	        {"splice", "EINTR", road::whole_pipe, &tee},
	        {"vmsplice", "EINTR", road::whole_pipe, &echo},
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
		// ThreadSanitizer's run-time starts a thread of its own with
		// it, and newer ones (GCC 14's) block signals in every
		// pthread_create, which the store's helpers call.
		if (sanitized &&
		    std::string_view(k.calls) == "rt_sigprocmask") {
			skiprow(what, "a sanitizer's run-time cannot start a "
			              "thread without rt_sigprocmask");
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

// The stream's writes that never block, each refused in turn by fault
// injection, or by the output itself (a FIFO and a terminal take no
// RWF_NOWAIT, a terminal's master cannot be opened again): the next way
// takes over, down to a page at a time, and the answer is exact; the trace
// shows the way that wrote it.
TEST(refused, each_way_of_the_streams_writes)
{
	NEED_STRACE();
	std::string in = echoed((3 << 20) + 5);
	in.back() = 'z';
	scratch name = namedfile(in);
	// The reopen, counted on a pipe that takes no RWF_NOWAIT: the same
	// calls come before it on every output.
	nth reopen = callat(name, false, "open,openat", "/proc/self/fd/1",
	                    ",pwritev2 -e inject=pwritev2:error=EOPNOTSUPP");
	ASSERT_GT(reopen.n, 0);
	// own: the output's own open file; dontwait: MSG_DONTWAIT; page: a
	// page at a time; whole: a terminal, which a page may hold up, has
	// the rest taken into memory at once, and written from there.
	enum how { own, dontwait, page, whole };
	struct {
		const char *kind, *inject;
		bool noreopen; // the output's own open file refused too
		how wrote;
	} cases[] = {
	        {"pipe", "pwritev2:error=EOPNOTSUPP", false, own},
	        {"pipe", "pwritev2:error=EOPNOTSUPP", true, page},
	        {"FIFO", "", false, own},
	        {"FIFO", "", true, page},
	        {"terminal", "", false, own},
	        {"terminal", "", true, whole},
	        {"terminal's master", "", false, whole},
	        {"socket", "pwritev2:error=EOPNOTSUPP", false, dontwait},
	        {"socket", "pwritev2,sendto:error=EPERM", false, page},
	};
	for (auto &k : cases) {
		std::string what = std::string(k.kind) + " " + k.inject +
		                   (k.noreopen ? ", no reopen" : "");
		output out(k.kind);
		ASSERT_GE(out.theirs, 0) << what;
		scratch log = namedfile();
		std::string options =
		        "-e trace=pwritev2,write,sendto," + reopen.call;
		if (*k.inject)
			options += std::string(" -e inject=") + k.inject;
		if (k.noreopen)
			options += " -e inject=" + reopen.call +
			           ":error=EACCES:when=" +
			           std::to_string(reopen.n);
		setup s;
		s.in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = out.theirs;
		s.runner = traced(options, log);
		s.alarm = 20;
		child c = start(s);
		close(out.theirs);
		out.theirs = -1;
		std::string answer = out.rest(c.pid);
		result r = collect(c);
		close(s.in);
		std::string trace = slurp(log);
		std::size_t at = trace.find("\"/proc/self/fd/1\"");
		std::string opened =
		        at == trace.npos
		                ? ""
		                : trace.substr(at, trace.find('\n', at) - at);
		bool reopened = !opened.empty() &&
		                opened.find("= -1") == std::string::npos;
		EXPECT_EQ(r.status, 0) << what;
		EXPECT_EQ(r.err, "") << what;
		EXPECT_EQ(reopened, k.wrote == own) << what << ": " << opened;
		if (k.wrote == dontwait) {
			EXPECT_NE(trace.find("MSG_DONTWAIT"), std::string::npos)
			        << what;
		}
		// The writes on standard output itself, of a page or of the
		// most the answer's writes take from memory.
		bool paged = false, fromstore = false;
		for (std::size_t at = 0;
		     (at = trace.find(" write(1, ", at)) != std::string::npos;
		     at++) {
			std::string line =
			        trace.substr(at, trace.find('\n', at) - at);
			paged |= line.find(", 4096) = ") != std::string::npos;
			fromstore |=
			        line.find(", 131072) = ") != std::string::npos;
		}
		EXPECT_EQ(paged, k.wrote == page) << what;
		EXPECT_EQ(fromstore, k.wrote == whole) << what;
		EXPECT_TRUE(answer == in + "\n")
		        << what << ": " << answer.size() << " bytes";
	}
}

// The output's own open file, opened again through /proc/self/fd/1, is
// written only where it proves to be the output's file: under a /proc
// whose fd/1 names another FIFO (a folder bound over /proc in a mount
// namespace of the run's own, as root, its fd/0 the input and its
// lease-break-time 45), none of the answer goes there, and all of it into
// the output, a FIFO or a terminal, which take no RWF_NOWAIT.
TEST(refused, output_opened_again_only_where_it_is_its_own)
{
	NEED_PLAIN_BUILD("its run-time reads /proc");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, for a mount namespace";
	std::string in = echoed((3 << 20) + 5);
	in.back() = 'z';
	scratch file = namedfile(in), proc = scratchdir();
	std::string fd = proc.name + "/self/fd", decoy = proc.name + "/decoy";
	ASSERT_TRUE(sh("mkdir -p " + fd + " " + proc.name + "/sys/fs"));
	ASSERT_TRUE(writefile(proc.name + "/sys/fs/lease-break-time", "45\n"));
	ASSERT_EQ(symlink(file.c_str(), (fd + "/0").c_str()), 0);
	ASSERT_EQ(mkfifo(decoy.c_str(), 0600), 0);
	ASSERT_EQ(symlink(decoy.c_str(), (fd + "/1").c_str()), 0);
	// Its reader first, so that an open of it for writing does not wait.
	int theirs = open(decoy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(theirs, 0);
	for (const char *kind : {"FIFO", "terminal"}) {
		output out(kind);
		ASSERT_GE(out.theirs, 0) << kind;
		setup s;
		s.in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		s.out = out.theirs;
		s.bind[0] = proc.c_str();
		s.bind[1] = "/proc";
		s.alarm = 20;
		child c = start(s);
		close(out.theirs);
		out.theirs = -1;
		std::string answer = out.rest(c.pid);
		result r = collect(c);
		close(s.in);
		if (r.status == 125)
			GTEST_SKIP() << "no mount namespace here";
		char buf[4096];
		ssize_t astray = read(theirs, buf, sizeof buf);
		EXPECT_LE(astray, 0) << kind << ": written into another file";
		EXPECT_EQ(r.status, 0) << kind;
		EXPECT_EQ(r.err, "") << kind;
		EXPECT_TRUE(answer == in + "\n")
		        << kind << ": " << answer.size() << " bytes";
	}
	close(theirs);
}

// A write of the stream's that takes nothing (strace has it return 0):
// on a way that needs no wait, that way gives way to the next, and the
// answer is exact; on the last, a page at a time, it is told as a full
// output, status 1, and not made again for ever.
TEST(refused, a_stream_write_that_takes_nothing)
{
	NEED_STRACE();
	std::string in = echoed((3 << 20) + 5);
	in.back() = 'z';
	scratch name = namedfile(in);
	const std::string nowait = " -e inject=pwritev2:error=EOPNOTSUPP";
	nth reopen = callat(name, false, "open,openat", "/proc/self/fd/1",
	                    ",pwritev2" + nowait);
	ASSERT_GT(reopen.n, 0);
	struct {
		const char *way, *call, *what;
		std::string calls, inject; // the ways before it, refused
		bool told;
	} cases[] = {
	        {"without a wait", "pwritev2", "pwritev2(1, ", "", "", false},
	        {"on its own open file", "write", "write(", ",pwritev2", nowait,
	         false},
	        {"a page at a time", "write", "write(1, ",
	         ",pwritev2," + reopen.call,
	         nowait + " -e inject=" + reopen.call +
	                 ":error=EACCES:when=" + std::to_string(reopen.n),
	         true},
	};
	for (auto &k : cases) {
		nth zero =
		        callat(name, false, k.call, k.what, k.calls + k.inject);
		ASSERT_GT(zero.n, 0) << k.way;
		setup s;
		s.runner = traced(std::string("-e trace=") + k.call + k.calls +
		                  k.inject + " -e inject=" + k.call +
		                  ":retval=0:when=" + std::to_string(zero.n));
		s.alarm = 20;
		result r = runon(name, s);
		EXPECT_EQ(r.signal, 0) << k.way;
		EXPECT_EQ(r.status, k.told ? 1 : 0) << k.way;
		EXPECT_EQ(r.err, k.told ? message("write error", ENOSPC) : "")
		        << k.way;
		EXPECT_TRUE(r.out == (k.told ? "" : in + "\n"))
		        << k.way << ": " << r.out.size() << " bytes";
	}
}

} // namespace
