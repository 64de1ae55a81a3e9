// The road the input takes past its first block.
#include "plan.h"

#include "lease.h"

#include <unistd.h>

namespace {

// Finds where the regular file in ends past from, as fstat shows it in
// p.at, and its last byte.  False where it does not go on past from, or its
// size is not its content: the end is where a read finds nothing and the
// byte before is there, and a size that is not the content (/proc, /sys, a
// FUSE file that lies) fails one or the other.
bool findeof(const end &in, plan &p)
{
	char past;
	if (fstat(in.fd, &p.at) != 0 || p.at.st_size <= p.from ||
	    pread(in.fd, &past, 1, p.at.st_size) != 0)
		return false;
	p.tail = byteat(in, p.at.st_size - 1);
	p.eof = p.at.st_size;
	return p.tail >= 0;
}

// The kernel's copy of the rest, [from, eof), where it can be had.  A
// shared input is left at its end whatever becomes of the output.
plan copyplan(const ends &e, off_t from)
{
	plan p;
	p.r = road::store;
	p.from = from;
	if (e.in.st.st_size <= from)
		return p;
	// Nothing can read the null device's answer: it needs no lease.
	bool tonull = e.out.type == kind::null;
	p.lease = tonull ? -1 : takelease(e.in.st);
	if (!tonull && p.lease < 0)
		return p;
	if (findeof(e.in, p) && lseek(e.in.fd, p.eof, SEEK_SET) == p.eof) {
		p.r = road::copy;
		return p;
	}
	release(p.lease);
	p.lease = -1;
	return p;
}

} // namespace

bool copyable(const ends &e)
{
	return e.in.type == kind::regular && e.in.offset >= 0 &&
	       (e.out.type == kind::null || e.apart);
}

plan decide(const ends &e, const got &first)
{
	if (first.fixed) {
		plan p;
		p.r = road::drain;
		return p;
	}
	if (first.ended) {
		plan p;
		p.r = road::none;
		return p;
	}
	if (copyable(e))
		return copyplan(e,
		                e.in.offset + static_cast<off_t>(first.count));
	plan p;
	p.r = road::store;
	return p;
}
