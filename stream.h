// The stream road: a regular file written into a pipe, a socket of bytes
// or a terminal as it is read, in memory of a fixed size, under a read
// lease that holds every writer of the input off.
#ifndef STREAM_H
#define STREAM_H

#include "ends.h"
#include "got.h"
#include "road.h"
#include "store.h"

// Writes standard input into standard output as p plans it: the first
// block, first, already read into the store, then the rest of the file,
// 128 KiB at a time, every byte copied out of the store, under p's lease,
// which closeroad releases.  A writer of the input meanwhile waits: once
// the lease's break is announced, the rest is read into the store at once
// where it fits, and the stream returns, so that the writer is let in.
// Returns, once the last byte is read, what is left to write from the
// store's start; or what went wrong.
got stream(ends &e, plan &p, store &s, const got &first);

#endif
