// The road the input takes past its first block: opened, chosen, closed.
#include "plan.h"

#include <unistd.h>

namespace {

// The outputs the stream takes: what a reader reads as it comes.  Not a
// socket of records, whose records the writes from the store make.  Where
// the output cannot be written at all, the writes from the store tell it.
bool streamed(const end &out)
{
	return (out.type == kind::pipe || out.type == kind::bytes ||
	        out.type == kind::terminal) &&
	       out.writable;
}

// The road past the first block where it may bypass the store; whole where
// it may not.  A pipe's input, or a socket's of bytes, is held in pipes of
// the program's own.
road bypass(const ends &e)
{
	if (e.in.type == kind::pipe || e.in.type == kind::bytes)
		return road::held;
	if (e.in.type != kind::regular || e.in.offset < 0)
		return road::whole;
	if (e.out.type == kind::null || e.apart)
		return road::copy;
	return streamed(e.out) ? road::stream : road::whole;
}

// Finds where the regular file in ends past p.from, as fstat shows it,
// and its last byte.  False where it does not go on past from, or
// its size is not its content: the end is where a read finds nothing and
// the byte before is there, and a size that is not the content (/proc,
// /sys, a FUSE file that lies) fails one or the other.
bool findeof(const end &in, plan &p)
{
	char past;
	struct stat st;
	if (fstat(in.fd, &st) != 0 || st.st_size <= p.from ||
	    pread(in.fd, &past, 1, st.st_size) != 0)
		return false;
	p.tail = byteat(in, st.st_size - 1);
	p.eof = st.st_size;
	return p.tail >= 0;
}

} // namespace

plan openroad(ends &e, store &s)
{
	plan p;
	p.r = bypass(e);
	bool file = p.r == road::copy || p.r == road::stream;
	// A file that is all read into the store is mapped at its size.
	storeopen(s, e.in, !file);
	// Nothing can read the null device's answer: it needs no lease.  A
	// file that by its size ends within the first block needs none.
	bool tonull = e.out.type == kind::null;
	if (file && !tonull &&
	    e.in.st.st_size - e.in.offset > static_cast<off_t>(s.first))
		p.hold = takelease(e.in, p.r == road::stream);
	p.first = storefill(s, e.in, 0, file ? e.in.offset : -1, true);
	if (file)
		p.from = e.in.offset + static_cast<off_t>(p.first.count);
	got &g = p.first;
	g.fixed = !g.nomem && g.count > 0 && s.base[0] == 'T';
	return p;
}

road choose(ends &e, plan &p)
{
	road r = p.r;
	const got &g = p.first;
	if (g.fixed || g.ended) {
		// Read under the lease, if one was taken, and no more.
		release(p.hold);
		return p.r = g.fixed ? road::drain : road::none;
	}
	if (r == road::held)
		return r;
	p.r = road::whole;
	bool tonull = e.out.type == kind::null;
	if ((r != road::copy && r != road::stream) ||
	    (!tonull && !guarded(p.hold)))
		return p.r;
	// A shared input is left at its end whatever becomes of the output.
	if (findeof(e.in, p) && lseek(e.in.fd, p.eof, SEEK_SET) == p.eof)
		return p.r = r;
	release(p.hold);
	return p.r;
}

void closeroad(const end &in, plan &p, got &r)
{
	if (p.r != road::copy && p.r != road::stream)
		return;
	// The null device's copy holds none, and a sealed file holds still.
	if (p.hold.fd >= 0) {
		const struct stat at = p.hold.at;
		struct stat now;
		bool moves = fstat(in.fd, &now) != 0 || moved(at, now);
		// Where every write moves the file's times, none that the
		// reads could have seen came after the last look at them.
		bool timed = p.hold.timed;
		if (!release(p.hold))
			r.doubt = !moves && (!timed || touched(at, now));
		r.changed = moves || r.changed;
	}
	r.shrank = r.shrank || (!r.readerr && shrank(in, p.eof));
}
