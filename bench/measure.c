/* ruvo-bench-measure OUT CMD [ARGS...] - runs CMD and writes to OUT one line
 *   start_ns=S end_ns=E wall_ns=W user_us=U sys_us=Y maxrss_kb=M status=X
 * (CLOCK_MONOTONIC around fork and wait; CPU time and peak resident set of the
 * child from wait4, in microseconds rather than the hundredths /usr/bin/time
 * prints). SIGINT and SIGTERM are passed on to CMD. The exit status is CMD's. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void forward(int sig) {
	if (child > 0) kill(child, sig);
}

static int64_t nowNs(void) {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
	if (argc < 3) {
		fputs("usage: ruvo-bench-measure OUT CMD [ARGS...]\n", stderr);
		return 2;
	}
	struct sigaction action = {0};
	action.sa_handler = forward;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	sigaction(SIGINT, &action, NULL);
	sigaction(SIGTERM, &action, NULL);

	const int64_t start = nowNs();
	pid_t pid = fork();
	if (pid < 0) { perror("fork"); return 125; }
	if (pid == 0) {
		signal(SIGINT, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		execvp(argv[2], argv + 2);
		perror(argv[2]);
		_exit(127);
	}
	child = pid;
	int status = 0;
	struct rusage usage;
	while (wait4(pid, &status, 0, &usage) < 0) {
	}
	const int64_t end = nowNs();
	FILE* out = fopen(argv[1], "w");
	if (!out) { perror(argv[1]); return 125; }
	const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	fprintf(out, "start_ns=%lld end_ns=%lld wall_ns=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d\n",
	        (long long)start, (long long)end, (long long)(end - start),
	        (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec,
	        (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec, usage.ru_maxrss, code);
	fclose(out);
	return code;
}
