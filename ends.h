// Standard input and output, each looked at once, before the first read:
// what each is, and what the roads need to know of it.
#ifndef ENDS_H
#define ENDS_H

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

enum class kind {
	regular, // a regular file
	pipe,    // a pipe or FIFO
	records, // a socket of records: datagrams or sequenced packets
	null,    // the null device
	block,   // a block device
	other,   // a terminal, a stream socket, another device; or unknown
};

struct end {
	kind type = kind::other;
	struct stat st = {}; // as fstat gave it, where it did
	off_t offset = -1;   // a regular file's offset, else -1
	bool direct = false; // opened with O_DIRECT: a pipe's reads are packets
	bool writable = false; // opened for writing
};

struct ends {
	end in, out; // standard input and output
	// Two regular files proved apart: no write to the output can change
	// what a read of the input gives.
	bool apart = false;
};

ends describe();

// Whether a file's size or modification time moved between the looks a
// and b: every write and truncation moves one or the other, and nothing
// else but a deliberate utimensat does (a chmod, a link, a rename move
// only st_ctim).
bool moved(const struct stat &a, const struct stat &b);

// Whether the regular file in, open on fd and found to end after n bytes
// from its offset, short of the size it showed, shrank: its size or
// modification time has moved since.  A file whose size is not its content
// (/proc, /sys) ends short with neither moved.
bool shrank(const end &in, int fd, std::size_t n);

#endif
