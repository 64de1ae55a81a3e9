// The road the input takes past its first block.
#include "plan.h"

#include <unistd.h>

namespace {

// The outputs the stream road takes: what a reader reads as it comes.
// Not a socket of records, whose records the writes from the store make.
bool streamed(const end &out)
{
	return out.type == kind::pipe || out.type == kind::stream ||
	       out.type == kind::terminal;
}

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

// The road r for the rest of the file, [from, eof), where it can be had,
// else the store.  A shared input is left at its end whatever becomes of
// the output.
plan bypassing(const ends &e, road r, off_t from)
{
	plan p;
	p.r = road::whole;
	p.from = from;
	if (e.in.st.st_size <= from)
		return p;
	// Nothing can read the null device's answer: it needs no lease.
	bool tonull = e.out.type == kind::null;
	if (!tonull)
		p.hold = takelease(e.in.st, r == road::stream);
	if (!tonull && p.hold.fd < 0)
		return p;
	if (findeof(e.in, p) && lseek(e.in.fd, p.eof, SEEK_SET) == p.eof) {
		p.r = r;
		return p;
	}
	release(p.hold);
	return p;
}

} // namespace

bool bypass(const ends &e)
{
	return e.in.type == kind::regular && e.in.offset >= 0 &&
	       (e.out.type == kind::null || e.apart || streamed(e.out));
}

plan decide(const ends &e, const got &first)
{
	plan p;
	if (first.fixed)
		p.r = road::drain;
	else if (first.ended)
		p.r = road::none;
	else if (bypass(e))
		p = bypassing(e, streamed(e.out) ? road::stream : road::copy,
		              e.in.offset + static_cast<off_t>(first.count));
	else
		p.r = road::whole;
	return p;
}
