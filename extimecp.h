/* CPU-time probe: how much processor time the calling process has used.
 * Usable from C and C++. */
#ifndef EXTIMECP_H
#define EXTIMECP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* User plus system CPU time used so far by the whole process, in whole
 * milliseconds, saturating at INT32_MAX (about 24.8 days). */
int32_t exectime(void);

#ifdef __cplusplus
}
#endif

#endif
