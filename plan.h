// The road the input takes past its first block, chosen once, and all a
// road needs to know to take it: once chosen, no road refuses.
#ifndef PLAN_H
#define PLAN_H

#include "ends.h"
#include "got.h"
#include "lease.h"
#include "store.h"

#include <sys/stat.h>
#include <sys/types.h>

enum class road {
	none,   // the first block held all of it, or no more can be had
	drain,  // it began with 'T': the rest is read and dropped
	copy,   // the kernel copies the rest of a regular file
	stream, // the rest of a regular file is written as it is read
	held,   // the rest of a pipe is held in pipes of the program's own
	whole,  // the rest is read into the store before any is written
};

struct plan {
	road r = road::none;
	got first; // what the first block's read left, in the store
	// Where the rest of a file read at explicit offsets begins; -1 where
	// the input is read at its shared offset.
	off_t from = -1;
	// The copy's and the stream's: the lease, none into the null device;
	// the rest of the file, [from, eof), and its last byte.
	lease hold;
	off_t eof = -1;
	int tail = -1;
};

// Maps the store s for the input described in e, reads the first block
// into it, and chooses the road for the rest.  A regular file goes into
// the null device by the kernel's copy; into a regular file proved apart
// from it by the kernel's copy, and into a pipe, a socket of bytes or a
// terminal by the stream, each under a lease on the input, taken before
// the first block is read, so that the answer is the file as it stood
// once leased.  Where that cannot be had, or the file does not go on past
// the block, or its size is not its content, the store takes the rest.
// Such a file is read at the offset described, so that the answer is one
// range of it whoever shares its offset.
plan decide(ends &e, store &s);

// The end of a road that read the file past its first block under p's
// lease (a sealed file holds still, and tells nothing): r tells the file
// changed where its size or modification time moved while it was held (a
// truncation by open(O_RDONLY | O_TRUNC), or a write straight into an overlay's
// upper layer, gets past a lease: looked for before the release lets a waiting
// writer in); that it may have changed where the kernel took the lease away (a
// writer waited past lease-break-time) but for a file whose every write moves
// its times, and none moved; and that it shrank where it was cut short before
// the lease was taken, as reading it whole tells it.
void unlease(const end &in, plan &p, got &r);

#endif
