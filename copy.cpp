// The kernel's copy of a regular file, and a fixed answer's drain.
//
// A regular file going into a file proved apart from it, or into the null
// device, is copied with explicit offsets by the fastest way the kernel
// takes: copy_file_range (a reflink where the file systems share extents),
// then sendfile, then pread and write.  Each way starts where the last
// stopped; only pread and write tell an error.  Into a file, the copy runs
// under a read lease, so that no other process can write the input until
// the last byte is out: whoever reads the output may write the input.
// doc/design.md tells why.
#include "copy.h"

#include "io.h"
#include "lease.h"
#include "sys.h"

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

// The byte of standard input at offset at, -1 where there is none.
int byteat(off_t at)
{
	unsigned char c;
	return at >= 0 && pread(0, &c, 1, at) == 1 ? c : -1;
}

// Where standard input ends, past from, as fstat shows it in at, its last
// byte in tail; -1 where it does not go on past from, or its size is not
// its content.  The end is where a read finds nothing and the byte before
// is there: a size that is not the content (/proc, /sys, a FUSE file that
// lies) fails one or the other.
off_t endof(off_t from, struct stat &at, int &tail)
{
	char past;
	if (fstat(0, &at) != 0 || at.st_size <= from ||
	    pread(0, &past, 1, at.st_size) != 0)
		return -1;
	tail = byteat(at.st_size - 1);
	return tail < 0 ? -1 : at.st_size;
}

} // namespace

bool copyable(const ends &e)
{
	return e.in.type == kind::regular && e.in.offset >= 0 &&
	       (e.out.type == kind::null || e.apart);
}

bool copyrest(const ends &e, char *buf, std::size_t room, got &g)
{
	off_t from = e.in.offset + static_cast<off_t>(g.count);
	if (e.in.st.st_size <= from)
		return false;
	// Nothing can read the null device's answer: it needs no lease.
	bool tonull = e.out.type == kind::null;
	int l = tonull ? -1 : takelease(e.in.st);
	if (!tonull && l < 0)
		return false;
	// A shared input is left at its end whatever becomes of the output.
	struct stat at;
	int tail;
	off_t end = endof(from, at, tail);
	if (end < 0 || lseek(0, end, SEEK_SET) != end) {
		release(l);
		return false;
	}
	got r;
	r.writeerr = writeall(e.out, buf, g.count, false);
	r.last = static_cast<unsigned char>(buf[g.count - 1]);
	// The last byte is written from memory, so that the line feed follows
	// the byte actually written.
	off_t to = end - 1;
	bool known = true; // whether r.last is the byte before from
	way w = tonull ? way::sendfile : way::copyrange;
	while (from < to && !r.writeerr) {
		std::size_t n = static_cast<std::size_t>(
		        std::min<off_t>(to - from, kernelmax));
		ssize_t done;
		if (w == way::copyrange) {
			done = sys::copyrange(0, &from, 1, n);
		} else if (w == way::sendfile) {
			done = sys::sendfile(1, 0, &from, n);
		} else {
			// Into the first block again: the output is a file or
			// the null device, which keep none of its pages.
			done = pread(0, buf, std::min(n, room), from);
			if (done > 0) {
				r.writeerr = writeall(
				        e.out, buf,
				        static_cast<std::size_t>(done), false);
				r.last = static_cast<unsigned char>(
				        buf[done - 1]);
				from += done;
			}
		}
		if (done > 0) {
			known = w == way::read;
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
		next k = w == way::read ? onerror(0, POLLIN, false)
		                        : onerror(1, POLLOUT, true);
		if (k == plain)
			w = w == way::copyrange ? way::sendfile : way::read;
		if (k != fail)
			continue;
		// Left where a plain read would have left it.
		r.readerr = errno;
		lseek(0, from, SEEK_SET);
		break;
	}
	if (from == to && !r.writeerr) {
		buf[0] = static_cast<char>(tail);
		r.count = 1;
	} else if (!known) {
		r.last = byteat(from - 1);
	}
	// A truncation by open(O_RDONLY | O_TRUNC), or a write straight into
	// an overlay's upper layer, gets past the lease: looked for before
	// the release lets a waiting writer in.  A writer that waited past
	// lease-break-time took it away.
	if (!tonull) {
		struct stat now;
		bool moves = fstat(0, &now) != 0 || moved(at, now);
		r.changed = !release(l) || moves;
	}
	g = r;
	return true;
}

int drain(const end &in, char *buf, std::size_t room)
{
	// The kernel drops it without copying it out: spliced from a pipe,
	// sent from a file or a block device, into the null device.  Else it
	// is read.
	bool pipe = in.type == kind::pipe;
	bool file = in.type == kind::regular || in.type == kind::block;
	int null = pipe || file ? opennull() : -1;
	way w = null < 0 ? way::read : pipe ? way::splice : way::sendfile;
	int cap = pipe ? pipecap(0) : -1;
	int err = 0;
	for (;;) {
		ssize_t r = w == way::splice ? sys::splice(0, null, kernelmax)
		            : w == way::sendfile
		                    ? sys::sendfile(null, 0, nullptr, kernelmax)
		                    : read(0, buf, room);
		if (r > 0) {
			cap = widen(0, cap, r);
			continue;
		}
		if (r == 0)
			break;
		next k = onerror(0, POLLIN, w != way::read);
		if (k == plain)
			w = way::read;
		if (k != fail)
			continue;
		err = errno;
		break;
	}
	if (null >= 0)
		close(null);
	return err;
}
