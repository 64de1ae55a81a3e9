// A pipe's input held in pipes of the program's own.
//
// A fresh anonymous page costs several times its copy to fault in and
// zero; a page that write(2) puts in a pipe is taken from the allocator
// unmapped, and splice(2) moves it on into another pipe, or copies it
// into a file's page cache, without touching user memory.  So each piece
// of the input is read into the store's first 128 KiB, used again each
// time, and written into a pipe of the program's own; once the input has
// ended, the pipes are spliced into the output.  doc/design.md tells why
// it is bounded, and what it trusts.
#include "hold.h"

#include "error.h"
#include "pipe.h"
#include "sys.h"
#include "write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 1 << 17; // read at once, as cat does
constexpr int pipesize = 1 << 20;      // each pipe's: pipe-max-size's default
// The most held in pipes, which pipe-user-pages-soft caps, for root too:
// past it a user's new pipes are refused their size.
constexpr std::size_t bound = std::size_t{held::most} * pipesize;

// The pipes being filled: h, and the last one's write end.
struct filling {
	held &h;
	int wr = -1;  // the last pipe's write end, -1 once it is full
	int most = 0; // pipes that may be made
};

// How many pipes may be held: within the bound, which the user's pipe
// quota caps.
int allowed()
{
	std::size_t most = bound;
	long soft = sys::tunable("/proc/sys/fs/pipe-user-pages-soft");
	long page = sysconf(_SC_PAGESIZE);
	if (soft > 0 && page > 0)
		most = std::min(most, static_cast<std::size_t>(soft) *
		                              static_cast<std::size_t>(page));
	return static_cast<int>(most / pipesize);
}

// How many pipes the descriptors leave room for, the first pipe's write
// end being descriptor top: an eighth of those RLIMIT_NOFILE leaves above
// it, since a full pipe keeps only its read end.
int leftfor(int top)
{
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
		return held::most;
	long left = static_cast<long>(rl.rlim_cur) - top;
	return static_cast<int>(std::clamp(left / 8, 0L, long{held::most}));
}

// Makes f's next pipe, raised to pipesize, its write end non-blocking, so
// that a full pipe says so rather than waits; false where it cannot be.
bool another(filling &f)
{
	held &h = f.h;
	int fd[2];
	if (h.n >= f.most || sys::makepipe(fd) != 0)
		return false;
	if (h.n == 0)
		f.most = std::min(f.most, leftfor(fd[1]));
	int fl = fcntl(fd[1], F_GETFL);
	if (h.n >= f.most || !sys::setpipesize(fd[0], pipesize) || fl < 0 ||
	    fcntl(fd[1], F_SETFL, fl | O_NONBLOCK) != 0) {
		close(fd[0]);
		close(fd[1]);
		return false;
	}
	h.fd[h.n] = fd[0];
	h.bytes[h.n++] = 0;
	f.wr = fd[1];
	return true;
}

// Writes p[0, n) into f's pipes, a new one made each time the last is
// full; returns how much of it they took: all of it, but where no more
// pipes may be had, or a write is refused, which makes none more.
std::size_t keep(filling &f, const char *p, std::size_t n)
{
	std::size_t done = 0;
	while (done < n) {
		if (f.wr < 0 && !another(f))
			break;
		ssize_t w = write(f.wr, p + done, n - done);
		if (w > 0) {
			f.h.bytes[f.h.n - 1] += static_cast<std::size_t>(w);
			done += static_cast<std::size_t>(w);
			continue;
		}
		// Full, its write end no longer needed; or refused, for
		// whatever reason, and the store takes the rest.
		if (w == 0 || errno != EAGAIN)
			f.most = f.h.n;
		close(f.wr);
		f.wr = -1;
	}
	return done;
}

} // namespace

got hold(store &s, end &in, got g, held &h)
{
	// Room for a line feed after it, where the input ends in the first;
	// and at least a page, since the store has two.  Every read is offered
	// a page at least: a packet-mode pipe's read offered less drops the
	// rest of a packet, and its read end does not show the mode.
	std::size_t step = std::min(piece, s.room - 1);
	// An input that has ended before the first piece is full needs no
	// pipe: until then it is read into the store.
	while (g.count < step && s.room - g.count > s.page) {
		ssize_t r = read(in.fd, s.base + g.count, s.room - g.count - 1);
		if (r > 0) {
			raisefull(in, r);
			g.count += static_cast<std::size_t>(r);
			continue;
		}
		if (r < 0 && onerror(in, POLLIN, false) == next::retry)
			continue;
		g.readerr = r < 0 ? errno : 0;
		g.ended = true;
		return g;
	}
	g.pipes = &h;
	filling f{h};
	f.most = allowed();
	// s.base[0, n) is the last piece read, and the pipes took [0, kept).
	std::size_t n = g.count;
	std::size_t kept = keep(f, s.base, n);
	int last = static_cast<unsigned char>(s.base[n - 1]);
	while (kept == n) {
		ssize_t r = read(in.fd, s.base, step);
		if (r > 0) {
			raisefull(in, r);
			n = static_cast<std::size_t>(r);
			last = static_cast<unsigned char>(s.base[n - 1]);
			kept = keep(f, s.base, n);
			continue;
		}
		if (r < 0 && onerror(in, POLLIN, false) == next::retry)
			continue;
		g.readerr = r < 0 ? errno : 0;
		break;
	}
	if (f.wr >= 0)
		close(f.wr);
	if (kept == n) {
		g.count = 0;
		g.last = last;
		g.ended = true;
		return g;
	}
	// The rest into the store, from the first byte the pipes did not
	// take.
	std::memmove(s.base, s.base + kept, n - kept);
	got r = storefill(s, in, n - kept, -1, false);
	r.pipes = g.pipes;
	return r;
}

int writeheld(end &out, held &h, char *buf, std::size_t room)
{
	// Where the store has no room to spare, through a few bytes of
	// stack.
	char least[512];
	if (room < sizeof least) {
		buf = least;
		room = sizeof least;
	}
	if (h.n > 0)
		raiseout(out);
	bool splicing = true;
	int err = 0;
	for (int i = 0; i < h.n; i++) {
		std::size_t &n = h.bytes[i];
		while (n > 0 && !err) {
			ssize_t k = splicing ? sys::splice(h.fd[i], out.fd, n)
			                     : read(h.fd[i], buf,
			                            std::min(n, room));
			if (k > 0 && !splicing)
				err = writeall(out, buf,
				               static_cast<std::size_t>(k),
				               false);
			if (k > 0) {
				n -= static_cast<std::size_t>(k);
				continue;
			}
			// A splice that is refused, or moves nothing, gives way
			// to a read and a write from where it stopped.
			if (splicing) {
				splicing =
				        k < 0 && onerror(out, POLLOUT, true) ==
				                         next::retry;
				continue;
			}
			if (k < 0 && errno == EINTR)
				continue;
			err = k < 0 ? errno
			            : EIO; // the pipe held less than it took
		}
		close(h.fd[i]);
	}
	h.n = 0;
	return err;
}
