// The kernel's copy of a regular file.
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
#include "sys.h"
#include "write.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// The calls that move the bytes, fastest first.
enum class mover { copyrange, sendfile, read };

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
	mover w = out.type == kind::null ? mover::sendfile : mover::copyrange;
	while (from < to && !r.writeerr) {
		std::size_t n = static_cast<std::size_t>(
		        std::min<off_t>(to - from, sys::kernelmost));
		ssize_t done;
		if (w == mover::copyrange) {
			done = sys::copyrange(in.fd, &from, out.fd, n);
		} else if (w == mover::sendfile) {
			done = sys::sendfile(out.fd, in.fd, &from, n);
		} else {
			// Into the store's start again, the first block read
			// and written already: the output is a file or the
			// null device, which keep none of its pages.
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
			lastknown = w == mover::read;
			continue;
		}
		if (done == 0 && w != mover::read) {
			// An end before the one it showed: a read tells.
			w = mover::read;
			continue;
		}
		if (done == 0) {
			r.shrank = true;
			break;
		}
		next k = w == mover::read ? onerror(in, POLLIN, false)
		                          : onerror(out, POLLOUT, true);
		if (k == next::plain)
			w = w == mover::copyrange ? mover::sendfile
			                          : mover::read;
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
	return r;
}
