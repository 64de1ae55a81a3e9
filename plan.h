// The road the input takes past its first block, chosen once, and all a
// road needs to know to take it: once chosen, no road refuses.
#ifndef PLAN_H
#define PLAN_H

#include "ends.h"
#include "got.h"

#include <sys/stat.h>
#include <sys/types.h>

enum class road {
	none,  // the first block held all of it, or no more can be had
	drain, // it began with 'T': the rest is read and dropped
	copy,  // the kernel copies the rest of a regular file
	store, // the store takes the rest
};

struct plan {
	road r = road::none;
	// The copy's: the lease's open file (lease.h), -1 for none; the rest
	// of the file, [from, eof), its last byte, and the file as it stood
	// once leased, to tell what moved by the end.
	int lease = -1;
	off_t from = -1;
	off_t eof = -1;
	int tail = -1;
	struct stat at = {};
};

// Chooses the road for the input described in e, its first block read as
// first tells.  A regular file goes into the null device, or a file proved
// apart from it, by the kernel's copy, into a file only under a lease;
// where that cannot be had, or the file does not go on past the block as
// its size shows, or its size is not its content, the store takes it.
plan decide(const ends &e, const got &first);

// Whether the road past a regular file's first block may be the kernel's
// copy: it is then read as the copy reads it, at the offset described.
bool copyable(const ends &e);

#endif
