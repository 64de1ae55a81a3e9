// A read lease on standard input's regular file: while it is held, the
// kernel makes every other process's open of the file for writing, and
// every truncation of it, wait until it is released, or until
// lease-break-time has run out.  It can be had only while no one has the
// file open for writing.
#ifndef LEASE_H
#define LEASE_H

#include <sys/stat.h>

// Takes one on the file open as standard input, in (as fstat shows it),
// through an open file of its own: the lease ends with the process however
// that ends, and nothing of it is left on standard input's open file,
// which others may share.  Its break is announced by a signal that does
// nothing, never by SIGIO, whose default ends the process.  Returns that
// open file's descriptor, or -1 where no lease can be had, for whatever
// reason, or where a writer that waits for it would never be let in
// (lease-break-time 0).
int takelease(const struct stat &in);

// Releases the lease on fd and closes it; true where the lease stood until
// then, false where the kernel took it away (a writer waited past
// lease-break-time) or fd is -1.
bool release(int fd);

#endif
