// The store: one anonymous mapping that holds the input as it is read, its
// pages faulted in ahead of the reads, by helper threads where that pays
// (doc/design.md).
#ifndef STORE_H
#define STORE_H

#include "ends.h"
#include "got.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// The threads that fault the store's pages in ahead of the reads
// (store.cpp's own).
struct helpers;

// The roads read base, room and first; the rest is store.cpp's.  Never
// copied: its helpers share it.
struct store {
	char *base = nullptr; // the input's bytes, from the first on; or none
	std::size_t room = 0; // its size: a whole number of pages
	std::size_t reserved = 0; // base[room, reserved) is not yet usable
	std::size_t page = 0;
	std::size_t first = 0; // the most the first read takes
	std::size_t step = 0;  // the least room a read is offered, where it can
	std::size_t least = 0; // the least: a byte, or a pipe's page
	std::size_t size = 0;  // the regular file's size from its offset
	bool sized = false;    // sized for a regular file of that size
	bool toolarge = false; // and cannot be held: only a 'T' is answered
	// base[0, front) is faulted in, or being, by the reads or the helpers,
	// none of whom faults further than limit; under the helpers' lock
	// while any run.
	std::size_t front = 0, limit = 0;
	int wanted = -1; // helpers to start: worked out once; 0 for none
	helpers *help = nullptr; // their shared state, once first started
};

// Maps s for the input in: room for the rest of a regular file and the
// read that finds its end where whole is set, else a first block to grow
// from.  Less where memory is short, down to two pages.
void storeopen(store &s, const end &in, bool whole);

// The rest of the regular file in is to be read into the store, whole:
// where storeopen did not size the store for it, it is sized now, as
// storeopen sizes it, and its helpers are worked out as for a file.
void storewhole(store &s, const end &in);

// Makes room in the store for n bytes of a regular file after its first
// count, and a line feed, and has them read as a file of that size is
// read.  False where that cannot be had.  The store may move.
bool storefor(store &s, std::size_t count, std::uintmax_t n);

// Reads standard input, described by in, into the store after its first
// count bytes: once where once is set (the first read, which stays within
// the first block: after a 'T' the rest is of no use), else to the input's
// end.  Each read takes a whole record of a packet pipe or socket, or
// fails.  Where at is not -1, the reads are made at explicit offsets, the
// store's byte count from at, and the shared offset is left where they
// ended.  The store may move.
got storefill(store &s, end &in, std::size_t count, off_t at, bool once);

#endif
