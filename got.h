// What a road leaves for the answer: every road returns one, and the
// answerer writes what is left and tells what went wrong from it.
#ifndef GOT_H
#define GOT_H

#include <cstddef>

// The input held in pipes of the program's own (hold.h), to be written
// before the store's bytes: the first n of each array.
struct held {
	static constexpr int most = 64; // pipes, at most
	int fd[most];                   // each one's read end
	std::size_t bytes[most];        // and what it holds
	int n = 0;
};

struct got {
	held *pipes = nullptr; // bytes to write first, in order; or none
	std::size_t count = 0; // bytes at the store's start still to write
	// Where count is 0: the last byte written or held, -1 if none.
	int last = -1;
	int readerr = 0;      // errno of the read that ended the input, else 0
	int writeerr = 0;     // errno of a write that failed, else 0
	bool ended = false;   // the input has ended, or a read failed
	bool fixed = false;   // the input began with 'T'
	bool nomem = false;   // the input does not fit in memory
	bool shrank = false;  // a regular file ended before the size it showed
	bool changed = false; // a copied file's size or time moved under it
	bool doubt = false;   // its lease was taken away, and no write can
	                      // be ruled out
};

#endif
