// A fixed answer's drain.
//
// After a 'T' the rest is of no use, but it is still read to its end: a
// writer is never cut off, and a shared file's offset ends at its end.
// The kernel drops it without copying it out where it can.
#include "drain.h"

#include "error.h"
#include "pipe.h"
#include "sys.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The null device, opened without blocking (a FIFO in its place would hang
// the open) and used only where it is the null device: a chroot's may be a
// file, which would take a copy.  Never one of the standard descriptors,
// which a closed one must stay.  -1 where there is none.
int opennull()
{
	int fd =
	        open("/dev/null", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && (fstat(fd, &st) != 0 || !sys::nulldev(st))) {
		close(fd);
		fd = -1;
	}
	if (fd >= 0 && fd <= 2) {
		int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		close(fd);
		fd = high;
	}
	return fd;
}

} // namespace

got drain(end &in, char *buf, std::size_t room, got g)
{
	// Spliced from a pipe, sent from a file or a block device, into the
	// null device; else, or once that is refused, read.
	bool pipe = in.type == kind::pipe;
	bool file = in.type == kind::regular || in.type == kind::block;
	int null = pipe || file ? opennull() : -1;
	bool bykernel = null >= 0;
	for (;;) {
		ssize_t r = !bykernel ? read(in.fd, buf, room)
		            : pipe ? sys::splice(in.fd, null, sys::kernelmost)
		                   : sys::sendfile(null, in.fd, nullptr,
		                                   sys::kernelmost);
		if (r > 0) {
			raisefull(in, r);
			continue;
		}
		if (r == 0)
			break;
		next k = onerror(in, POLLIN, bykernel);
		if (k == next::plain)
			bykernel = false;
		if (k != next::fail)
			continue;
		g.readerr = errno;
		break;
	}
	if (null >= 0)
		close(null);
	return g;
}
