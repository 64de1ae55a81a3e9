// The answer's writes, and the one rule for every call that fails.
#ifndef IO_H
#define IO_H

#include "ends.h"

#include <cstddef>

#include <sys/types.h>

// What to do after a call on fd has failed, errno set (events: what the
// call waits for on fd, POLLIN or POLLOUT; shortcut: whether a plainer
// call can do its work).
enum next {
	retry, // after a signal, or once fd is ready: a lull is not an error
	plain, // a shortcut gives way to the plain call from where it stopped
	fail,  // a plain call's failure: the error to tell, errno as it was
};
next onerror(int fd, short events, bool shortcut);

// Writes p[0, n) whole to standard output, described by out; returns 0, or
// the errno of the write that failed.  store: p is in the store, which is
// never touched again, so that its pages may be handed to a pipe rather
// than copied, or given back once written to a file.
int writeall(const end &out, const char *p, std::size_t n, bool store);

// A large input comes in faster through a larger pipe, but raised pipes
// count against the user's quota: only a read that emptied a full pipe
// raises it, never an idle one.  pipecap gives fd's size where it can be
// raised, else -1; widen raises it after a read of n bytes where that
// filled it, and returns what cap is then.
int pipecap(int fd);
int widen(int fd, int cap, ssize_t n);

#endif
