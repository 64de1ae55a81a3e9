// The kernel's copy of a regular file past its first block: the bytes
// moved by the kernel where it can, through the store where it cannot.
#ifndef COPY_H
#define COPY_H

#include "ends.h"
#include "got.h"
#include "road.h"

#include <cstddef>

// Copies standard input into standard output as p plans it: the first
// block, first, already read into buf, then the rest of the file, under
// p's lease, which closeroad releases; buf[0, room) is room to work in.
// Returns once the last byte is read what is left: the file's last byte
// in buf[0, count), or what went wrong.
got copy(ends &e, plan &p, char *buf, std::size_t room, const got &first);

#endif
