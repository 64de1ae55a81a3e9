// The road the input takes past its first block, chosen once, and all a
// road needs to know to take it: once chosen, no road refuses.
#ifndef PLAN_H
#define PLAN_H

#include "ends.h"
#include "got.h"
#include "lease.h"

#include <sys/stat.h>
#include <sys/types.h>

enum class road {
	none,   // the first block held all of it, or no more can be had
	drain,  // it began with 'T': the rest is read and dropped
	copy,   // the kernel copies the rest of a regular file
	stream, // the rest of a regular file is written as it is read
	whole,  // the rest is read into the store before any is written
};

struct plan {
	road r = road::none;
	// The copy's and the stream's: the lease, none into the null device;
	// the rest of the file, [from, eof), its last byte, and the file as
	// it stood once leased, to tell what moved by the end.
	lease hold;
	off_t from = -1;
	off_t eof = -1;
	int tail = -1;
	struct stat at = {};
};

// Whether the road past a regular file's first block may bypass the
// store: the kernel's copy into the null device or into a file proved
// apart from it, or the stream into a pipe, a socket of bytes or a
// terminal.  The file is then read at the offset described, so that the
// answer is one range of it whoever shares its offset, and the store is
// sized for it only where it must take it after all.
bool bypass(const ends &e);

// Chooses the road for the input described in e, its first block read as
// first tells.  A road that bypasses the store is taken only under a
// lease (but into the null device, whose answer nothing reads); where
// that cannot be had, or the file does not go on past the block as its
// size shows, or its size is not its content, the store takes the rest.
plan decide(const ends &e, const got &first);

#endif
