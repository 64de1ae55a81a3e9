// A pipe's input held in pipes of the program's own: each piece read into
// one small buffer that is used again, and written into a pipe, whose
// pages the kernel neither maps nor zeroes; once the input has ended,
// spliced into the output, which moves the pages rather than copying
// them.  Only pages written here are held: a page spliced out of the
// input pipe may be a file's, which a write after the input has ended
// would change.
#ifndef HOLD_H
#define HOLD_H

#include "ends.h"
#include "got.h"
#include "store.h"

#include <cstddef>

// Reads standard input, described by in, to its end, after the first
// block that g tells of, already in the store: into pipes of its own, h,
// the first block first, up to a bound (pipe buffers are kernel memory
// that is never swapped, counted against the user's pipe quota), and the
// rest into the store, as storefill reads it.  Returns what is held, in
// the pipes (g.pipes is h), then in the store, or what went wrong.  The
// store may move.
got hold(store &s, end &in, got g, held &h);

// Writes what the pipes h hold, in order, into the output out; returns 0,
// or the errno of the write that failed.  buf[0, room) is room to copy
// through where the output takes no splice.
int writeheld(end &out, held &h, char *buf, std::size_t room);

#endif
