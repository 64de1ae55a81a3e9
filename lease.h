// A read lease on standard input's regular file: while it is held, the
// kernel makes every other process's open of the file for writing, and
// every truncation of it, wait until it is released, or until
// lease-break-time has run out.  It can be had only while no open file
// of the file is counted as a writer's.  A file sealed against writes
// needs none.
#ifndef LEASE_H
#define LEASE_H

#include "ends.h"

#include <sys/stat.h>

struct lease {
	int fd = -1;     // the lease's own open file; -1 for none
	int notice = -1; // readable once its break is announced; -1 for none
	// None is needed: no write can be made at all, nor the file shortened.
	bool sealed = false;
	// Every write moves the file's status change time, mapped ones too.
	bool timed = false;
	struct stat at = {}; // the file as it stood once leased
};

// Whether l guards the file against every writer: a lease, or a seal.
inline bool guarded(const lease &l)
{
	return l.fd >= 0 || l.sealed;
}

// Takes one on the file open as standard input, in, where every writer
// opens the file through this kernel, and so meets the lease: not on a
// network or a user-space file system, whose content another host or
// process writes, nor on a file the kernel made without an open (a
// memfd), whose maker writes it uncounted; a memfd sealed against writes
// and shrinking is held without one (l.sealed).  The lease is taken
// through an open file of its own: it ends with the process however that
// ends, and nothing of it is left on standard input's open file, which
// others may share.  Its break is announced by a signal that does
// nothing, never by SIGIO, whose default ends the process; where notice
// is asked, that signal is blocked and read from a descriptor, l.notice,
// so that a wait on the output can wait on the break too.  Neither held
// where none can be had, for whatever reason, or where a writer that
// waits for it would never be let in (lease-break-time 0).
lease takelease(const end &in, bool notice);

// Whether the break of the lease l has been announced since the last look:
// a writer waits.  Takes in what l.notice has; false where nothing came,
// or the lease still stands unbroken.
bool broken(lease &l);

// Releases the lease l and closes what it holds; true where the lease
// stood until then, or the file is sealed, false where the kernel took it
// away (a writer waited past lease-break-time) or there was none.
bool release(lease &l);

#endif
