// linkecho: read all of standard input, then answer it on standard output.
//
// The answer is a fixed text when the input begins with 'T', otherwise the
// input itself with a line feed added when it lacks a final one.  Both
// ends are described once (ends.h); the input's road is opened, with the
// store, a lease where it needs one and the first block read, chosen once,
// run and closed (plan.h, road.h).  Most inputs are read whole into the
// store and written once they have ended; a pipe's is held in pipes of
// its own (hold.h); a regular file going into the null device or a file
// proved apart from it is copied by the kernel instead (copy.h), and one
// going into a pipe, a socket of bytes or a terminal is written as it is
// read (stream.h), each, but into the null device, only while no other
// process can write the input.  doc/design.md tells why each road is as
// it is.

#include "copy.h"
#include "drain.h"
#include "ends.h"
#include "got.h"
#include "hold.h"
#include "plan.h"
#include "store.h"
#include "stream.h"
#include "write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

const char answer[] =
        "Tova e link kum nai noviq\n"
        "Quilbo browser:\n"
        "<a href=\"http://www.example.com\">http://www.example.com</a>\n"
        "a tova ne e: ftp://ftp.example.com/quilbo.comma\n";

char *array; // the store: the input's bytes, from the first on

void warn(const char *what, int err)
{
	char msg[256];
	int n = std::snprintf(msg, sizeof msg, "linkecho: %s%s%s\n", what,
	                      err ? ": " : "", err ? std::strerror(err) : "");
	// Nothing more can be told if standard error fails too.
	if (n < 0 ||
	    write(2, msg,
	          std::min(sizeof msg - 1, static_cast<std::size_t>(n))) < 0)
		return;
}

// Writes to standard output, described by out, what the road left of the
// answer: the fixed one, or what g.pipes hold, then array[0, g.count) and
// a line feed where the answer's last byte is not one (array[0, room) is
// the store); tells what went wrong, the read first, then the write; and
// ends the process, with status 1 where anything did, else 0.
[[noreturn]] void check(end &out, got g, std::size_t room)
{
	int werr = g.writeerr;
	if (!g.nomem && !werr) {
		if (g.fixed) {
			werr = writeall(out, answer, sizeof answer - 1, false);
		} else {
			int last = g.count > 0 ? static_cast<unsigned char>(
			                                 array[g.count - 1])
			                       : g.last;
			// The store always has room past the input.
			if (last != '\n')
				array[g.count++] = '\n';
			if (g.pipes)
				werr = writeheld(out, *g.pipes, array + g.count,
				                 room - g.count);
			if (!werr)
				werr = writeall(out, array, g.count, true);
		}
		// Some file systems report a failed write only when it is
		// closed.
		if (!werr && close(1) < 0 && errno != EINTR)
			werr = errno;
	}
	if (g.nomem)
		warn("input too large for memory", 0);
	if (g.readerr)
		warn("read error", g.readerr);
	if (g.shrank)
		warn("input file shrank while it was read", 0);
	if (g.changed)
		warn("input file changed while it was copied", 0);
	else if (g.doubt)
		warn("input file may have changed while it was copied: its "
		     "lease was taken away",
		     0);
	if (werr)
		warn("write error", werr);
	bool ok = !g.nomem && !g.readerr && !g.shrank && !g.changed &&
	          !g.doubt && !werr;
	std::exit(ok ? 0 : 1);
}

// Describes both ends, opens the input's road, chooses it, runs it and
// closes it, then answers what it got.
void getline()
{
	ends e = describe();
	store s;
	held pipes; // a pipe's input, where the road holds it
	plan p = openroad(e, s);
	got g = p.first;
	switch (choose(e, p)) {
	case road::none:
		break;
	case road::drain:
		g = drain(e.in, s.base, std::min(s.room, s.first), g);
		break;
	case road::copy:
		g = copy(e, p, s.base, s.room, g);
		break;
	case road::stream:
		g = stream(e, p, s, g);
		break;
	case road::held:
		g = hold(s, e.in, g, pipes);
		break;
	case road::whole:
		storewhole(s, e.in);
		g = storefill(s, e.in, g.count, p.from, false);
		break;
	}
	closeroad(e.in, p, g);
	array = s.base; // where the road left the store
	check(e.out, g, s.room);
}

} // namespace

int main()
{
	getline();
	return 0;
}
