/* ruvo-bench-settle FILE IDLE_MS - waits until FILE has stopped growing: its
 * size is looked at every 2 ms, and once it is not empty and has not changed
 * for IDLE_MS, prints the CLOCK_MONOTONIC time of its last change:
 *   last_ns=T size=B
 * Gives the time a printing receiver wrote its last line, from outside. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static int64_t nowNs(void) {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
	if (argc != 3) {
		fputs("usage: ruvo-bench-settle FILE IDLE_MS\n", stderr);
		return 2;
	}
	const int64_t idleNs = (int64_t)atoi(argv[2]) * 1000000;
	off_t size = -1;
	int64_t changed = nowNs();
	for (;;) {
		struct stat st;
		const off_t now = stat(argv[1], &st) == 0 ? st.st_size : 0;
		const int64_t t = nowNs();
		if (now != size) {
			size = now;
			changed = t;
		} else if (size > 0 && t - changed >= idleNs) {
			break;
		}
		struct timespec step = {0, 2000000};
		nanosleep(&step, NULL);
	}
	printf("last_ns=%lld size=%lld\n", (long long)changed, (long long)size);
	return 0;
}
