// The stream road.
//
// Every byte is copied into the output: a page of the file handed to a
// pipe (splice, vmsplice) would still reach its reader after the lease is
// released, with whatever a writer has put there since.  The output may be
// full while its reader waits to write the input (linkecho <f | tr a b |
// dd of=f conv=notrunc): its writes never wait but on the output and the
// lease's break together, so that a break is seen at once.  doc/design.md
// tells why.
#include "stream.h"

#include "error.h"
#include "lease.h"
#include "pipe.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 1 << 17; // read and written at once, as cat does
// A break is looked for every this many pieces too (8 MiB), where the output
// never makes the writes wait: a writer then waits no longer than that.
constexpr int lookevery = 64;
#ifdef PIPE_BUF
constexpr std::size_t pipebuf = PIPE_BUF;
#else
constexpr std::size_t pipebuf = 512; // the least POSIX allows
#endif

// The ways of writing, each a step down from the last where it is refused:
// without a wait by RWF_NOWAIT, where the kernel takes it (pipes and
// sockets, on a recent kernel); without a wait on an open file of the
// output's own, opened without blocking (a FIFO, a terminal, a pipe), or
// by MSG_DONTWAIT (a socket), so that the output's open file, which others
// may share, keeps its flags; else at most PIPE_BUF bytes once poll finds
// room, which a pipe or a socket then takes without a wait.  A terminal may
// not: there the rest is taken into memory at once instead, where it fits.
enum class way { nowait, own, pipebuf };

struct writer {
	way w = way::nowait;
	int own = -1;        // the output's own open file, for way::own
	bool waited = false; // the last write was made once poll found room
};

// Standard output, out, opened again without blocking, through
// /proc/self/fd/1, and used only where it proves to be the output's file;
// -1 where it cannot be (a socket, a FIFO with no reader, no /proc, no
// descriptor left), and for a pseudo-terminal's master, whose name opens
// a new terminal.
int reopen(const end &out)
{
	if (sys::ptymaster(out.fd))
		return -1;
	int fd = open("/proc/self/fd/1",
	              O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 &&
	    (fstat(fd, &st) != 0 || st.st_dev != out.st.st_dev ||
	     st.st_ino != out.st.st_ino || st.st_rdev != out.st.st_rdev)) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// One write of p[0, n) into out the way wr says, as write(2) answers.
ssize_t put(const end &out, const writer &wr, const char *p, std::size_t n)
{
	switch (wr.w) {
	case way::nowait:
		return sys::writenow(out.fd, p, n);
	case way::own:
		return out.type == kind::bytes
		               ? send(out.fd, p, n, MSG_DONTWAIT)
		               : write(wr.own, p, n);
	case way::pipebuf:
		break;
	}
	return write(out.fd, p, std::min(n, pipebuf));
}

// The way below wr's.
void stepdown(const end &out, writer &wr)
{
	if (wr.w == way::nowait && out.type != kind::bytes)
		wr.own = reopen(out);
	wr.w = wr.w == way::nowait && (out.type == kind::bytes || wr.own >= 0)
	               ? way::own
	               : way::pipebuf;
}

// What a wait on the output found.
enum class found { room, broken };

// Waits until out may take more, or the break of the lease l is announced;
// a signal from elsewhere is waited past.  Where poll cannot wait, the
// write itself is left to find out.
found wait(const end &out, lease &l)
{
	pollfd p[2] = {{out.fd, POLLOUT, 0}, {l.notice, POLLIN, 0}};
	for (;;) {
		if (poll(p, 2, -1) < 0)
			return found::room;
		if ((p[1].revents & POLLIN) && broken(l))
			return found::broken;
		if (p[0].revents)
			return found::room;
	}
}

// The bytes still to write from the store, base[done, n) of it, moved to
// its start; then the rest of the file, [at, p.eof), read in after them
// where the store can be made to hold it all, and true.  False, the store
// still holding those bytes at its start, where it cannot.
bool takerest(ends &e, const plan &p, store &s, std::size_t &done,
              std::size_t &n, off_t at, got &r)
{
	std::size_t count = n - done;
	std::memmove(s.base, s.base + done, count);
	done = 0;
	n = count;
	if (!storefor(s, count, static_cast<std::uintmax_t>(p.eof - at)))
		return false;
	got g = storefill(s, e.in, count, at, false);
	// The file is frozen where the lease found its end: one that ends
	// short of it was emptied past the lease (open with O_TRUNC), one
	// that goes on was written once the lease was taken away.
	off_t reached = at + static_cast<off_t>(g.count - count);
	g.shrank = !g.readerr && reached < p.eof;
	g.changed = g.nomem || reached > p.eof;
	g.nomem = false;
	g.last = r.last;
	r = g;
	return true;
}

} // namespace

got stream(ends &e, plan &p, store &s, const got &first)
{
	end &in = e.in, &out = e.out;
	raiseout(out);
	got r;
	std::size_t n = first.count, done = 0; // s.base[done, n) to write
	off_t at = p.from;                     // the next byte to read
	r.last = static_cast<unsigned char>(s.base[n - 1]);
	std::size_t most = std::min(piece, s.room / 2);
	writer wr;
	bool taken = false; // the rest was taken into the store
	int pieces = 0;
	for (;;) {
		if (done == n) {
			ssize_t k =
			        pread(in.fd, s.base,
			              std::min<off_t>(most, p.eof - at), at);
			if (k > 0) {
				n = static_cast<std::size_t>(k);
				done = 0;
				at += k;
				r.last = static_cast<unsigned char>(
				        s.base[n - 1]);
				pieces++;
			} else if (k == 0) {
				r.shrank = true;
				break;
			} else if (onerror(in, POLLIN, false) == next::retry) {
				continue;
			} else {
				// Left where a plain read would have left it.
				r.readerr = errno;
				lseek(in.fd, at, SEEK_SET);
				break;
			}
		}
		// All read: the rest goes out from memory, the lease released.
		if (at == p.eof)
			break;
		bool due = done == 0 && pieces % lookevery == 0;
		if (((due && broken(p.hold)) ||
		     (wr.w == way::pipebuf &&
		      wait(out, p.hold) == found::broken)) &&
		    (taken = takerest(e, p, s, done, n, at, r)))
			break;
		ssize_t k = put(out, wr, s.base + done, n - done);
		bool justwaited = wr.waited;
		wr.waited = false;
		if (k > 0) {
			done += static_cast<std::size_t>(k);
			continue;
		}
		int err =
		        k < 0 ? errno : ENOSPC; // no progress: never loop on it
		if (wr.w == way::pipebuf && (err == EINTR || err == EAGAIN))
			continue;
		// Full.  A way that says so when poll has just found room would
		// say it again, and gives way; so does one interrupted.
		if (wr.w != way::pipebuf && err == EAGAIN && !justwaited) {
			wr.waited = true;
			if (wait(out, p.hold) == found::broken &&
			    (taken = takerest(e, p, s, done, n, at, r)))
				break;
			continue;
		}
		if (wr.w != way::pipebuf) {
			stepdown(out, wr);
			if (wr.w == way::pipebuf &&
			    out.type == kind::terminal &&
			    (taken = takerest(e, p, s, done, n, at, r)))
				break;
			continue;
		}
		r.writeerr = err;
		break;
	}
	if (wr.own >= 0)
		close(wr.own);
	// What is left is moved to the store's start, for the answerer.
	if (!taken) {
		std::size_t left = r.writeerr ? 0 : n - done;
		std::memmove(s.base, s.base + done, left);
		r.count = left;
	}
	return r;
}
