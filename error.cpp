// The one rule for a call on an end that failed.
#include "error.h"

#include <cerrno>

#include <poll.h>

next onerror(const end &e, short events, bool shortcut)
{
	// Interrupted: made again; but a shortcut gives way, so that one a
	// sandbox refuses so for ever cannot loop.
	if (errno == EINTR)
		return shortcut ? next::plain : next::retry;
	if (errno == EAGAIN) {
		// A descriptor left non-blocking by whoever shares it.  A
		// shortcut that says so while e is ready would say it again;
		// so would a plain call on a file, which poll always finds
		// ready, whatever its file system says.
		pollfd p = {e.fd, events, 0};
		if (shortcut && poll(&p, 1, 0) > 0)
			return next::plain;
		bool file = e.type == kind::regular || e.type == kind::block;
		if (!shortcut && file) {
			errno = EAGAIN;
			return next::fail;
		}
		if (poll(&p, 1, -1) >= 0 || errno == EINTR)
			return next::retry;
		errno = EAGAIN; // the call's error, not the poll's
	}
	return shortcut ? next::plain : next::fail;
}
