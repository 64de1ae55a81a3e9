// The roads the input may take past its first block, and all a road needs
// to know to take it: the roads include this, and only getline the
// chooser (plan.h).  Once chosen, no road refuses.
#ifndef ROAD_H
#define ROAD_H

#include "got.h"
#include "lease.h"

#include <sys/types.h>

enum class road {
	none,   // the first read found the end, or failed, or no memory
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

#endif
