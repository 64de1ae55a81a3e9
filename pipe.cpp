// A pipe's size.
#include "pipe.h"

#include "sys.h"

namespace {

constexpr int pipemax = 1 << 20; // pipe-max-size's default

// Tried once: where it is refused (the user's quota), it stays as it is.
void raisesize(end &e)
{
	if (e.type != kind::pipe || e.pipesize < 0 || e.pipesize >= pipemax)
		return;
	e.pipesize = sys::setpipesize(e.fd, pipemax) ? pipemax : -1;
}

} // namespace

void raisefull(end &e, ssize_t n)
{
	if (e.pipesize > 0 && n >= e.pipesize)
		raisesize(e);
}

void raiseout(end &e)
{
	raisesize(e);
}
