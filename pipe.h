// A pipe's size.  A large input comes in faster, and a large answer goes
// out faster, through a larger pipe; but raised pipes count against the
// user's quota, so only a pipe that shows a large answer or input is
// raised, never an idle one, and never lowered: whoever shares it may
// have made it larger still.
#ifndef PIPE_H
#define PIPE_H

#include "ends.h"

#include <sys/types.h>

// Raises the pipe e after a read of n bytes from it that emptied it full.
void raisefull(end &e, ssize_t n);

// Raises the pipe e, the output, before a large answer.
void raiseout(end &e);

#endif
