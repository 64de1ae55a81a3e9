// The answer's writes.
#ifndef WRITE_H
#define WRITE_H

#include "ends.h"

#include <cstddef>

// Writes p[0, n) whole to the output out; returns 0, or the errno of the
// write that failed.  fromstore: p is in the store, which is never
// touched again, so that its pages may be handed to a pipe rather than
// copied, or given back once written to a file.  Into an O_DIRECT file, a
// piece it refuses for its alignment is written without O_DIRECT.
int writeall(end &out, const char *p, std::size_t n, bool fromstore);

#endif
