// The answer's writes.
#include "write.h"

#include "error.h"
#include "pipe.h"
#include "sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t giftmin = 1 << 16; // below this a write is as cheap
// Most written at once, as cat does: a file system given one huge write may
// take its page cache in huge folios, several times slower where a virtual
// machine's host must back them afresh.
constexpr std::size_t writemax = 1 << 17;
// The store's pages are given back in steps of this: fewer calls.
constexpr std::size_t backstep = 2 << 20;

} // namespace

int writeall(end &out, const char *p, std::size_t n, bool fromstore)
{
	// Into a pipe, a large answer's pages are handed over instead of
	// copied: the store is never touched again, so the reader sees exactly
	// these bytes.  Not on a pipe's read end, where vmsplice would move
	// bytes the other way, out of the pipe.
	bool gift = fromstore && out.type == kind::pipe && out.writable &&
	            n >= giftmin;
	if (gift)
		raiseout(out);
	// Into a file, the store's pages are given back as soon as they are
	// written: the file's page cache then takes memory just freed.
	bool giveback = fromstore &&
	                (out.type == kind::regular || out.type == kind::block);
	// An O_DIRECT file takes only writes whose offset, length and memory
	// are aligned: one that is not (a last piece, the fixed answer) is
	// made again with O_DIRECT cleared, as dd does, and the flag is set
	// again on the open file, which others may share, once the answer is
	// written.
	bool direct = out.direct &&
	              (out.type == kind::regular || out.type == kind::block);
	bool cleared = false;
	const char *kept = p;
	int err = 0;
	while (n > 0) {
		ssize_t w = gift ? sys::vmsplice(out.fd, p, n)
		                 : write(out.fd, p, std::min(n, writemax));
		if (w < 0 && errno == EINVAL && direct && !cleared &&
		    sys::setdirect(out.fd, false)) {
			cleared = true;
			continue;
		}
		if (w < 0) {
			next k = onerror(out, POLLOUT, gift);
			if (k == next::fail) {
				err = errno;
				break;
			}
			gift = gift && k == next::retry;
			continue;
		}
		if (w == 0) {
			// No progress: never loop on it.
			if (!gift) {
				err = ENOSPC;
				break;
			}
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
	if (cleared)
		sys::setdirect(out.fd, true);
	return err;
}
