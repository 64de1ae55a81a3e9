// A fixed answer's drain: the input past its first block read to its end
// and dropped, by the kernel where it can.
#ifndef DRAIN_H
#define DRAIN_H

#include "ends.h"
#include "got.h"

#include <cstddef>

// Reads standard input, described by in, to its end, keeping nothing: a
// fixed answer's, g what its first block left.  buf[0, room) is room to
// read into where the kernel cannot drop it.  Returns g and the read's
// error, where one failed.
got drain(end &in, char *buf, std::size_t room, got g);

#endif
