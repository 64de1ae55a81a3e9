// The kernel's copy of a regular file past its first block, and a fixed
// answer's drain: the input's bytes past that block moved or dropped by
// the kernel where it can, through that block where it cannot.
#ifndef COPY_H
#define COPY_H

#include "ends.h"
#include "got.h"
#include "plan.h"

#include <cstddef>

// Copies standard input into standard output as p plans it: the first
// block, first, already read into buf, then the rest of the file, its
// lease released once the last byte is read; buf[0, room) is room to work
// in.  Returns what is left: the file's last byte in buf[0, count), or
// what went wrong.
got copy(ends &e, plan &p, char *buf, std::size_t room, const got &first);

// Reads standard input, described by in, to its end, keeping nothing: a
// fixed answer's, g what its first block left.  buf[0, room) is room to
// read into where the kernel cannot drop it.  Returns g and the read's
// error, where one failed.
got drain(end &in, char *buf, std::size_t room, got g);

#endif
