/*
 * Busy-loops until exectime() reaches 5, then prints a fresh reading.
 */
#include <extimecp.h>
#include <stdio.h>

int main(void)
{
	volatile unsigned long sink = 0;
	while (exectime() < 5)
		sink = sink + 1;
	printf("cpu ms: %d\n", (int)exectime());
	return 0;
}
