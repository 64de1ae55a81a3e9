// The kernel's copy: a regular file copied into standard output past its
// first block, and a fixed answer's input dropped, neither read into
// memory.
#ifndef COPY_H
#define COPY_H

#include <cstddef>

#include <sys/stat.h>

// What a road leaves for the answer.
struct got {
	std::size_t count = 0; // bytes at the store's start still to write
	int last = -1;    // where count is 0: the last byte written, -1 if none
	int readerr = 0;  // errno of the read that ended the input, else 0
	int writeerr = 0; // errno of a write that failed, else 0
	bool shrank = false; // a copied file ended before the end it showed
	bool fixed = false;  // the input began with 'T'
	bool nomem = false;  // the input does not fit in memory
};

// Whether standard input, the regular file in, may be copied by the kernel
// into standard output: a regular file proved apart from it, or the null
// device.  Nothing can read either while it is written.
bool copyable(const struct stat &in);

// Copies standard input into standard output past buf[0, count), its first
// block, already read; buf[0, size) is room to work in.  False, having done
// nothing, where the file does not go on past the block, or its size is
// not its content: the store then takes the rest.  Else true with g set:
// what is left, the file's last byte, in buf[0, g.count).
bool copyrest(char *buf, std::size_t count, std::size_t size, got &g);

// Reads standard input to its end, keeping nothing: a fixed answer's.
// buf[0, size) is room to read into where the kernel cannot drop it.
// Returns 0, or the errno of the read that failed.
int drain(char *buf, std::size_t size);

#endif
