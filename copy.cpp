// The kernel's copy of a regular file, and a fixed answer's drain.
//
// A regular file going into a file proved apart from it, or into the null
// device, is copied with explicit offsets by the fastest way the kernel
// takes: copy_file_range (a reflink where the file systems share extents),
// then sendfile, then pread and write.  Each way starts where the last
// stopped; only pread and write tell an error.  Into a file, the copy runs
// under a read lease, so that no other process can write the input until
// its last byte is read: whoever reads the output may write the input.
// doc/design.md tells why.
#include "copy.h"

#include "error.h"
#include "pipe.h"
#include "sys.h"
#include "write.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kernelmax = 1 << 30; // most asked of one kernel copy

// The ways of moving bytes, fastest first.
enum class way { copyrange, sendfile, splice, read };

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

got copy(ends &e, plan &p, char *buf, std::size_t room, const got &first)
{
	end &in = e.in, &out = e.out;
	got r;
	r.writeerr = writeall(out, buf, first.count, false);
	r.last = static_cast<unsigned char>(buf[first.count - 1]);
	off_t from = p.from;
	// The last byte is written from memory, so that the line feed follows
	// the byte actually written.
	off_t to = p.eof - 1;
	bool lastknown = true; // whether r.last is the byte before from
	way w = out.type == kind::null ? way::sendfile : way::copyrange;
	while (from < to && !r.writeerr) {
		std::size_t n = static_cast<std::size_t>(
		        std::min<off_t>(to - from, kernelmax));
		ssize_t done;
		if (w == way::copyrange) {
			done = sys::copyrange(in.fd, &from, out.fd, n);
		} else if (w == way::sendfile) {
			done = sys::sendfile(out.fd, in.fd, &from, n);
		} else {
			// Into the first block again: the output is a file or
			// the null device, which keep none of its pages.
			done = pread(in.fd, buf, std::min(n, room), from);
			if (done > 0) {
				r.writeerr = writeall(
				        out, buf,
				        static_cast<std::size_t>(done), false);
				r.last = static_cast<unsigned char>(
				        buf[done - 1]);
				from += done;
			}
		}
		if (done > 0) {
			lastknown = w == way::read;
			continue;
		}
		if (done == 0 && w != way::read) {
			// An end before the one it showed: a read tells.
			w = way::read;
			continue;
		}
		if (done == 0) {
			r.shrank = true;
			break;
		}
		next k = w == way::read ? onerror(in, POLLIN, false)
		                        : onerror(out, POLLOUT, true);
		if (k == next::plain)
			w = w == way::copyrange ? way::sendfile : way::read;
		if (k != next::fail)
			continue;
		// Left where a plain read would have left it.
		r.readerr = errno;
		lseek(in.fd, from, SEEK_SET);
		break;
	}
	if (from == to && !r.writeerr) {
		buf[0] = static_cast<char>(p.tail);
		r.count = 1;
	} else if (!lastknown) {
		r.last = byteat(in, from - 1);
	}
	unlease(in, p, r);
	return r;
}

got drain(end &in, char *buf, std::size_t room, got g)
{
	// The kernel drops it without copying it out: spliced from a pipe,
	// sent from a file or a block device, into the null device.  Else it
	// is read.
	bool pipe = in.type == kind::pipe;
	bool file = in.type == kind::regular || in.type == kind::block;
	int null = pipe || file ? opennull() : -1;
	way w = null < 0 ? way::read : pipe ? way::splice : way::sendfile;
	for (;;) {
		ssize_t r =
		        w == way::splice ? sys::splice(in.fd, null, kernelmax)
		        : w == way::sendfile
		                ? sys::sendfile(null, in.fd, nullptr, kernelmax)
		                : read(in.fd, buf, room);
		if (r > 0) {
			raisefull(in, r);
			continue;
		}
		if (r == 0)
			break;
		next k = onerror(in, POLLIN, w != way::read);
		if (k == next::plain)
			w = way::read;
		if (k != next::fail)
			continue;
		g.readerr = errno;
		break;
	}
	if (null >= 0)
		close(null);
	return g;
}
