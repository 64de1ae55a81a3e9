// A read lease on a regular file open for reading: while it is held, the
// kernel makes every other process's open of the file for writing, and
// every truncation of it, wait until it is released, or until
// lease-break-time has run out.  It can be had only while no one has the
// file open for writing.
#ifndef LEASE_H
#define LEASE_H

struct lease {
	bool held = false;
	// The descriptor's lease-break signal and owner before it was taken,
	// given back at the release: the open file may outlive the process.
	int sig = 0;
	int ownertype = 0;
	int owner = 0;
};

// Takes one on fd; held is false where none can be had, for whatever
// reason, or where a writer that waits for it would never be let in
// (lease-break-time 0).  Its break is announced by a signal that does
// nothing, never by SIGIO, whose default ends the process.
lease takelease(int fd);

// Releases it; true where it stood until then, false where the kernel
// took it away (a writer waited past lease-break-time).
bool release(int fd, const lease &l);

#endif
