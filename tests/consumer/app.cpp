/*
 * Spins until exectime() reaches 5, then prints it.
 */
#include "extimecp.h"

#include <cstdio>

int main()
{
	// Volatile, so the loop's stores stay.
	volatile unsigned long sink = 0;
	while (exectime() < 5)
		sink = sink + 1;
	std::printf("cpu ms: %d\n", static_cast<int>(exectime()));
	return 0;
}
