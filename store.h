// The store: one anonymous mapping that holds the input as it is read, its
// pages faulted in ahead of the reads, by helper threads where that pays
// (doc/design.md).
#ifndef STORE_H
#define STORE_H

#include <cstddef>

// Maps the store for the input on fd: room for the rest of a regular file
// and the read that finds its end where whole is set, else a first block
// to grow from.  Less where memory is short, down to two pages.
void storeopen(int fd, bool whole);

struct fill {
	char *base;        // the store, which may have moved; nullptr if none
	std::size_t count; // the input's bytes in it, from the first on
	std::size_t room;  // its size: a whole number of pages
	int err;           // errno of the read that failed, else 0
	bool end;          // the input has ended, or a read failed
	bool nomem;        // the input does not fit in memory
};

// Reads fd into the store after its first count bytes: once where once is
// set (the first read, which stays within the first block: after a 'T'
// the rest is of no use), else to the input's end.  Each read takes a
// whole record of a packet pipe or socket, or fails.
fill storefill(int fd, std::size_t count, bool once);

#endif
