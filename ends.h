// Standard input and output, each described once, before the first read:
// what each is, and what the roads need to know of it.  Nothing looks at
// either again but to see what changed.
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
	bytes,   // a socket of bytes
	terminal,
	other, // another device; or unknown
};

struct end {
	int fd = -1;
	kind type = kind::other;
	struct stat st = {}; // as fstat gave it, where it did
	off_t offset = -1;   // a regular file's offset, else -1
	int pipesize = -1;   // a pipe's size in bytes, -1 where not known
	// Opened with O_DIRECT: a file's reads and writes must be aligned (a
	// pipe's writer in packet mode does not show it to its reader).
	bool direct = false;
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
// else but a deliberate utimensat does (a chmod, a link or a rename move
// only the status change time).
bool moved(const struct stat &a, const struct stat &b);

// Whether anything moved() looks at moved between a and b, or the status
// change time: every write moves that, mapped ones too where the file
// system tells them, and so do a chmod, a link and a rename.
bool touched(const struct stat &a, const struct stat &b);

// Whether the regular file in, found to end at offset reached, short of
// the size it showed, shrank: its size or modification time has moved
// since.  A file whose size is not its content (/proc, /sys) ends short
// with neither moved.
bool shrank(const end &in, off_t reached);

// The byte of the regular file in at offset at; -1 where there is none.
int byteat(const end &in, off_t at);

#endif
