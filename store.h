// The store: one anonymous mapping that holds the input as it is read, its
// pages faulted in ahead of the reads, by helper threads where that pays
// (doc/design.md).  The read loop calls storeroom() before each read and
// storeread() after it, and storedone() once the input is in.
#ifndef STORE_H
#define STORE_H

#include <cstddef>

// Least room a read after the first is offered: a record of a packet pipe
// or socket that finds less is cut short, the rest dropped.
constexpr std::size_t recmin = 1 << 16;

// Maps the first room: for size bytes of input and the read that finds its
// end where whole is true (a regular file's size: the store never outgrows
// it then), else size bytes to grow from.  Less where memory is short, down
// to two pages.  Returns the base, nullptr when not even that fits.
char *storeopen(std::size_t size, bool whole);

// Room for the next read, with count bytes in: grows the store where less
// than recmin is left after the first read, and faults in the pages the
// read will take.  Returns the base, which may have moved, and sets *want
// to what the read may take; nullptr when the store cannot grow.
char *storeroom(std::size_t count, std::size_t *want);

// The reads have filled the store up to count.
void storeread(std::size_t count);

// The store's size in bytes, a whole number of pages and at least two.
std::size_t storesize();

// The input is in: the helpers, if any ran, are stopped and joined.  The
// store stays mapped.
void storedone();

#endif
