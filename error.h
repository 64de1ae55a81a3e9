// The one rule for a call on an end that failed.
#ifndef ERROR_H
#define ERROR_H

#include "ends.h"

// What to do after a call on e has failed, errno set (events: what the
// call waits for on e, POLLIN or POLLOUT; shortcut: whether a plainer
// call can do its work).
enum class next {
	retry, // after a signal (a plain call), or once e is ready: a lull is
	       // not an error
	plain, // a shortcut gives way to the plain call from where it stopped
	fail,  // a plain call's failure: the error to tell, errno as it was
};
next onerror(const end &e, short events, bool shortcut);

#endif
