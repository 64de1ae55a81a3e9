// The answer's writes, and the one rule for every call that fails.
#include "io.h"

#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int pipemax = 1 << 20;         // pipe-max-size's default
constexpr std::size_t giftmin = 1 << 16; // below this a write is as cheap
// Most written at once, as cat does: a file system given one huge write may
// take its page cache in huge folios, several times slower where a virtual
// machine's host must back them afresh.
constexpr std::size_t writemax = 1 << 17;
// The store's pages are given back in steps of this: fewer calls.
constexpr std::size_t backstep = 2 << 20;

} // namespace

next onerror(int fd, short events, bool shortcut)
{
	if (errno == EINTR)
		return retry;
	if (errno == EAGAIN) {
		// A descriptor left non-blocking by whoever shares it.  A
		// shortcut that says so while fd is ready would say it again;
		// so would a plain call on a file, which poll always finds
		// ready, whatever its file system says.
		pollfd p = {fd, events, 0};
		struct stat st;
		if (shortcut && poll(&p, 1, 0) > 0)
			return plain;
		if (!shortcut && fstat(fd, &st) == 0 &&
		    (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
			errno = EAGAIN;
			return fail;
		}
		if (poll(&p, 1, -1) >= 0 || errno == EINTR)
			return retry;
		errno = EAGAIN; // the call's error, not the poll's
	}
	return shortcut ? plain : fail;
}

int writeall(const end &out, const char *p, std::size_t n, bool store)
{
	// Into a pipe, a large answer's pages are handed over instead of
	// copied: the store is never touched again, so the reader sees exactly
	// these bytes.  Not on a pipe's read end, where vmsplice would move
	// bytes the other way, out of the pipe.
	bool gift =
	        store && out.type == kind::pipe && out.writable && n >= giftmin;
	// Raised only: its reader may have made it larger still.
	if (gift && sys::pipesize(1) < pipemax)
		sys::setpipesize(1, pipemax);
	// Into a file, the store's pages are given back as soon as they are
	// written: the file's page cache then takes memory just freed.
	bool giveback =
	        store && (out.type == kind::regular || out.type == kind::block);
	const char *kept = p;
	while (n > 0) {
		ssize_t w = gift ? sys::vmsplice(1, p, n)
		                 : write(1, p, std::min(n, writemax));
		if (w < 0) {
			next k = onerror(1, POLLOUT, gift);
			if (k == fail)
				return errno;
			gift = gift && k == retry;
			continue;
		}
		if (w == 0) {
			// No progress: never loop on it.
			if (!gift)
				return ENOSPC;
			gift = false;
			continue;
		}
		p += w;
		n -= static_cast<std::size_t>(w);
		auto done = reinterpret_cast<std::uintptr_t>(p) / backstep *
		            backstep;
		if (giveback && done > reinterpret_cast<std::uintptr_t>(kept)) {
			const char *to = reinterpret_cast<const char *>(done);
			sys::giveback(const_cast<char *>(kept),
			              static_cast<std::size_t>(to - kept));
			kept = to;
		}
	}
	return 0;
}

int pipecap(int fd)
{
	int cap = sys::pipesize(fd);
	return cap < pipemax ? cap : -1;
}

int widen(int fd, int cap, ssize_t n)
{
	if (cap > 0 && n >= cap) {
		sys::setpipesize(fd, pipemax);
		return -1;
	}
	return cap;
}
