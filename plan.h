// The road the input takes past its first block: opened, chosen once,
// and closed once it is run (road.h names the roads).
#ifndef PLAN_H
#define PLAN_H

#include "ends.h"
#include "got.h"
#include "road.h"
#include "store.h"

// Opens the road the ends e allow: maps the store s for the input, takes
// a lease on it where that road needs one, and reads the first block into
// the store.  A regular file may go into the null device by the kernel's
// copy; into a regular file proved apart from it by the kernel's copy, and
// into a pipe, a socket of bytes or a terminal by the stream, each under a
// lease on the input, taken before the first block is read, so that the
// answer is the file as it stood once leased.  Such a file is read at the
// offset described, so that the answer is one range of it whoever shares
// its offset.  A pipe's input, or a socket's of bytes, may be held in
// pipes of the program's own.
plan openroad(ends &e, store &s);

// Chooses the road for the rest, p.r, from the ends and what the first
// block showed: the drain after a 'T', none where the input has ended,
// the store where the lease cannot be had, the file does not go on past
// the block, or its size is not its content.  A lease that the road
// chosen does not need is released at once; a file copied or streamed has
// its end found and the shared offset moved there.
road choose(ends &e, plan &p);

// Closes the road p.r once it has run, its result in r: where it read the
// file past its first block under a lease (a sealed file holds still, and
// tells nothing), releases it, and tells the file changed where its size
// or modification time moved while it was held (a truncation by
// open(O_RDONLY | O_TRUNC), or a write straight into an overlay's upper
// layer, gets past a lease: looked for before the release lets a waiting
// writer in); that it may have changed where the kernel took the lease
// away (a writer waited past lease-break-time) but for a file whose every
// write moves its times, and none moved; and that it shrank where it was
// cut short before the lease was taken, as reading it whole tells it.
void closeroad(const end &in, plan &p, got &r);

#endif
