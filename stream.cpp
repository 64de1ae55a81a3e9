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

#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t step = 1 << 17; // read and written at once, as cat does
// A break is looked for every this many steps too (8 MiB), where the output
// never makes the writes wait: a writer then waits no longer than that.
constexpr int lookevery = 64;
#ifdef PIPE_BUF
constexpr std::size_t page = PIPE_BUF;
#else
constexpr std::size_t page = 512; // the least POSIX allows
#endif

// The ways of writing: without a wait where the kernel can (pipes and
// sockets, on a recent kernel), else at most a page once poll finds room,
// which a pipe then takes without a wait.
enum class way { nowait, page };

// What a wait on the output found.
enum class found { room, broken };

// Waits until out may take more, or the break of the lease l is announced.
// Where poll cannot wait, the write itself is left to find out.
found wait(const end &out, lease &l)
{
	pollfd p[2] = {{out.fd, POLLOUT, 0}, {l.notice, POLLIN, 0}};
	while (poll(p, 2, -1) < 0)
		if (errno != EINTR)
			return found::room;
	return (p[1].revents & POLLIN) && broken(l) ? found::broken
	                                            : found::room;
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
	if (out.writable)
		raiseout(out);
	got r;
	std::size_t n = first.count, done = 0; // s.base[done, n) to write
	off_t at = p.from;                     // the next byte to read
	r.last = static_cast<unsigned char>(s.base[n - 1]);
	std::size_t most = std::min(step, s.room / 2);
	way w = way::nowait;
	bool waited = false; // the last write was made once poll found room
	bool taken = false;  // the rest was taken into the store
	int steps = 0;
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
				steps++;
			} else if (k == 0) {
				r.shrank = true;
				break;
			} else if (onerror(in, POLLIN, false) == retry) {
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
		bool look = done == 0 && steps % lookevery == 0;
		if (((look && broken(p.hold)) ||
		     (w == way::page && wait(out, p.hold) == found::broken)) &&
		    (taken = takerest(e, p, s, done, n, at, r)))
			break;
		std::size_t left = n - done;
		ssize_t k = w == way::nowait
		                    ? sys::writenow(out.fd, s.base + done, left)
		                    : write(out.fd, s.base + done,
		                            std::min(left, page));
		bool justwaited = waited;
		waited = false;
		if (k > 0) {
			done += static_cast<std::size_t>(k);
			continue;
		}
		if (k == 0 && w == way::page) {
			r.writeerr = ENOSPC; // no progress: never loop on it
			break;
		}
		if (k < 0 && errno == EINTR)
			continue;
		// Full.  A shortcut that says so when poll has just found room
		// would say it again, and gives way.
		if (k < 0 && errno == EAGAIN &&
		    !(w == way::nowait && justwaited)) {
			if (w == way::page)
				continue;
			waited = true;
			if (wait(out, p.hold) == found::broken &&
			    (taken = takerest(e, p, s, done, n, at, r)))
				break;
			continue;
		}
		if (w == way::nowait) {
			w = way::page;
			continue;
		}
		r.writeerr = errno;
		break;
	}
	// What is left is moved to the store's start, for the answerer.
	if (!taken) {
		std::size_t left = r.writeerr ? 0 : n - done;
		std::memmove(s.base, s.base + done, left);
		r.count = left;
	}
	struct stat now;
	bool moves = fstat(in.fd, &now) != 0 || moved(p.at, now);
	r.changed = !release(p.hold) || moves || r.changed;
	return r;
}
