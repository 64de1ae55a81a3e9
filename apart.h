// Whether two open regular files are proved to be apart: no write to one
// can change what a read of the other gives.
#ifndef APART_H
#define APART_H

#include <sys/stat.h>

// a and b are open on the regular files sa and sb.  False wherever the
// kernel cannot tell: two names may share storage in ways an inode number
// does not show.
bool apart(int a, const struct stat &sa, int b, const struct stat &sb);

#endif
