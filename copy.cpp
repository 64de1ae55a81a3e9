// The kernel's copy of a regular file, and a fixed answer's drain.
//
// A regular file going into a file proved apart from it, or into the null
// device, is copied with explicit offsets by the fastest way the kernel
// takes: copy_file_range (a reflink where the file systems share extents),
// then sendfile, then pread and write.  Each way starts where the last
// stopped; only pread and write tell an error.  doc/design.md tells why.
#include "copy.h"

#include "io.h"
#include "storage.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kernelmax = 1 << 30; // most asked of one kernel copy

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

bool copyable(const struct stat &in)
{
	struct stat out;
	// An O_DIRECT file's end cannot be checked with an unaligned read.
	if (sys::direct(0) || fstat(1, &out) != 0)
		return false;
	return sys::nulldev(out) ||
	       (S_ISREG(out.st_mode) && apart(0, in, 1, out));
}

bool copyrest(char *buf, std::size_t count, std::size_t size, got &g)
{
	struct stat in, out;
	off_t from = lseek(0, 0, SEEK_CUR);
	if (from < 0 || fstat(0, &in) != 0 || in.st_size <= from)
		return false;
	// Its end is where a read finds nothing and the byte before is there:
	// a size that is not the content (/proc, /sys, a FUSE file that lies)
	// fails one or the other.
	off_t end = in.st_size;
	char tail;
	if (pread(0, &tail, 1, end) != 0 || pread(0, &tail, 1, end - 1) != 1)
		return false;
	// A shared input is left at its end whatever becomes of the output.
	if (lseek(0, end, SEEK_SET) != end)
		return false;
	g = got{};
	if ((g.writeerr = put(buf, count, false)))
		return true;
	g.last = static_cast<unsigned char>(buf[count - 1]);
	// The last byte is written from memory, so that the line feed follows
	// the byte actually written.
	off_t to = end - 1;
	bool null = fstat(1, &out) == 0 && sys::nulldev(out);
	int how = null ? 1 : 0; // 0 copy_file_range, 1 sendfile, 2 read
	std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	while (from < to) {
		std::size_t n = static_cast<std::size_t>(
		        std::min<off_t>(to - from, kernelmax));
		ssize_t w;
		if (how == 0) {
			w = sys::copyrange(0, &from, 1, n);
		} else if (how == 1) {
			w = sys::sendfile(1, 0, &from, n);
		} else {
			// From the byte before, the last one written; each read
			// ends on a page, so the next starts a byte before one.
			off_t at = from - 1;
			n = std::min(n + 1, size - static_cast<std::size_t>(
			                                   at % page));
			w = pread(0, buf, n, at);
			if (w > 0 && (g.writeerr = put(buf + 1, w - 1, false)))
				return true;
			if (w > 0) {
				g.last = static_cast<unsigned char>(buf[w - 1]);
				from += w - 1;
				if (w == 1)
					w = 0; // nothing after that byte
			}
		}
		if (w > 0) {
			if (how < 2)
				g.last = -1; // unknown until a read gives it
				             // back
			continue;
		}
		if (w == 0 && how < 2) {
			// An end before the one it showed: a read tells.
			how = 2;
			continue;
		}
		if (w == 0) {
			g.shrank = true;
			return true;
		}
		next k = how < 2 ? after(1, POLLOUT, true)
		                 : after(0, POLLIN, false);
		if (k == plain)
			how++;
		if (k != fail)
			continue;
		// Left where a plain read would have left it.
		g.readerr = errno;
		lseek(0, from, SEEK_SET);
		return true;
	}
	buf[0] = tail;
	g.count = 1;
	return true;
}

int drain(char *buf, std::size_t size)
{
	// The kernel drops it without copying it out: spliced from a pipe,
	// sent from a file, into the null device.  Else it is read.
	int null = opennull();
	int how = null < 0 ? 2 : 0; // 0 splice, 1 sendfile, 2 read
	int cap = pipecap(0);
	int err = 0;
	for (;;) {
		ssize_t r = how == 0 ? sys::splice(0, null, kernelmax)
		            : how == 1
		                    ? sys::sendfile(null, 0, nullptr, kernelmax)
		                    : read(0, buf, size);
		if (r > 0) {
			cap = widen(0, cap, r);
			continue;
		}
		if (r == 0)
			break;
		next k = after(0, POLLIN, how < 2);
		if (k == plain)
			how++;
		if (k != fail)
			continue;
		err = errno;
		break;
	}
	if (null >= 0)
		close(null);
	return err;
}
