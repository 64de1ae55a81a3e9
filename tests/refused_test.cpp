// Calls the kernel or a sandbox may refuse, refused by strace's fault
// injection.
#include "run.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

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
		if (threadsanitized &&
		    std::string_view(k.calls) == "rt_sigprocmask") {
			skiprow(what, "ThreadSanitizer's run-time cannot start "
			              "its own thread without rt_sigprocmask");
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

} // namespace
