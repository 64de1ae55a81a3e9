// The kernel's copy: a regular file copied into standard output past its
// first block, and a fixed answer's input dropped, neither read into
// memory.
#ifndef COPY_H
#define COPY_H

#include "ends.h"
#include "got.h"

#include <cstddef>

// Whether standard input may be copied by the kernel into standard output:
// a regular file into the null device, or into a regular file proved
// apart from it.  What other processes could write meanwhile is held off
// by a lease (copyrest).
bool copyable(const ends &e);

// Copies standard input into standard output past buf[0, g.count), its
// first block, already read, while the kernel holds off every other
// writer of the input; buf[0, room) is room to work in.  False, having
// done nothing, where it cannot (no lease to be had, the file does not go
// on past the block, its size is not its content): the store then takes
// the rest.  Else true, with g what is left: the file's last byte in
// buf[0, g.count), or what went wrong.
bool copyrest(const ends &e, char *buf, std::size_t room, got &g);

// Reads standard input, described by in, to its end, keeping nothing: a
// fixed answer's.  buf[0, room) is room to read into where the kernel
// cannot drop it.  Returns 0, or the errno of the read that failed.
int drain(const end &in, char *buf, std::size_t room);

#endif
