/* ruvo-slcan-pty - a CAN network link of kind "can" without hardware, for
 * kernel tests: the slcan line discipline attached to a pseudo-terminal whose
 * terminal (master) side this program keeps open, standing in for the
 * adapter.
 *
 *   ruvo-slcan-pty [-f] [-n NAME] DIR
 *
 * Makes DIR (if needed) and, once the link exists, prints its name and goes
 * to the background (-f: stays in the foreground). While it runs:
 *   DIR/in   a FIFO: whatever is written to it goes to the terminal side as
 *            if the adapter had sent it, e.g. "sw100090\r" (state change to
 *            error-warning) or "e1a\r" (ACK error), "t1232AABB\r" (a frame)
 *   DIR/out  everything the kernel wrote to the terminal ("C\r", "S6\r",
 *            "O\r" on bringing the link up, "t...\r" for frames sent)
 *   DIR/pid  its process id; SIGTERM/SIGINT/SIGHUP remove the link and end it
 * The link goes away when this program ends.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/tty.h>

static const char *prog = "ruvo-slcan-pty";

static void die(const char *what)
{
	fprintf(stderr, "%s: %s: %s\n", prog, what, strerror(errno));
	exit(1);
}

static void path(char *buf, const char *dir, const char *name)
{
	if (snprintf(buf, PATH_MAX, "%s/%s", dir, name) >= PATH_MAX) {
		fprintf(stderr, "%s: path too long: %s\n", prog, dir);
		exit(2);
	}
}

static int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN) {
				struct pollfd pf = { .fd = fd, .events = POLLOUT };
				poll(&pf, 1, 100);
				continue;
			}
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

static void rename_link(const char *from, const char *to)
{
	struct ifreq ifr;
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		die("socket");
	memset(&ifr, 0, sizeof ifr);
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", from);
	snprintf(ifr.ifr_newname, sizeof ifr.ifr_newname, "%s", to);
	if (ioctl(s, SIOCSIFNAME, &ifr) < 0)
		die("renaming the link (SIOCSIFNAME)");
	close(s);
}

int main(int argc, char **argv)
{
	const char *name = NULL;
	int foreground = 0;
	int opt;
	while ((opt = getopt(argc, argv, "fn:")) != -1) {
		switch (opt) {
		case 'f': foreground = 1; break;
		case 'n': name = optarg; break;
		default: goto usage;
		}
	}
	if (optind + 1 != argc)
		goto usage;
	const char *dir = argv[optind];
	if (name && (strlen(name) == 0 || strlen(name) >= IFNAMSIZ)) {
		fprintf(stderr, "%s: bad link name '%s'\n", prog, name);
		return 2;
	}
	if (mkdir(dir, 0755) < 0 && errno != EEXIST)
		die(dir);

	char p_in[PATH_MAX], p_out[PATH_MAX], p_pid[PATH_MAX];
	path(p_in, dir, "in");
	path(p_out, dir, "out");
	path(p_pid, dir, "pid");

	/* signals are taken through a signalfd so that a SIGTERM arriving during
	 * set-up still ends in a clean removal of the link */
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGHUP);
	sigprocmask(SIG_BLOCK, &sigs, NULL);
	signal(SIGPIPE, SIG_IGN);

	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
	if (master < 0)
		die("posix_openpt");
	if (grantpt(master) < 0 || unlockpt(master) < 0)
		die("grantpt/unlockpt");
	const char *slave_name = ptsname(master);
	if (!slave_name)
		die("ptsname");
	/* the slave stays open for the program's lifetime: its last close
	 * would detach the line discipline and remove the link */
	int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (slave < 0)
		die(slave_name);
	int ldisc = N_SLCAN;
	if (ioctl(slave, TIOCSETD, &ldisc) < 0)
		die("attaching the slcan line discipline (TIOCSETD N_SLCAN)");
	char ifname[IFNAMSIZ] = "";
	if (ioctl(slave, SIOCGIFNAME, ifname) < 0)
		die("SIOCGIFNAME");
	if (name && strcmp(name, ifname) != 0) {
		rename_link(ifname, name);
		snprintf(ifname, sizeof ifname, "%s", name);
	}

	unlink(p_in);
	if (mkfifo(p_in, 0666) < 0)
		die(p_in);
	/* opened read-write: writers coming and going never give us EOF */
	int in = open(p_in, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (in < 0)
		die(p_in);
	int out = open(p_out, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
	if (out < 0)
		die(p_out);
	int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sfd < 0)
		die("signalfd");

	pid_t pid = getpid();
	if (!foreground) {
		pid = fork();
		if (pid < 0)
			die("fork");
	}
	if (pid > 0) {
		FILE *f = fopen(p_pid, "w");
		if (!f || fprintf(f, "%d\n", (int)pid) < 0 || fclose(f) != 0)
			die(p_pid);
		printf("%s\n", ifname);
		fflush(stdout);
		if (!foreground)
			_exit(0);
	} else {
		/* background: do not hold the caller's output open */
		setsid();
		int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			dup2(null, 0);
			dup2(null, 1);
			if (null > 1)
				close(null);
		}
	}

	struct pollfd pf[3] = {
		{ .fd = master, .events = POLLIN },
		{ .fd = in, .events = POLLIN },
		{ .fd = sfd, .events = POLLIN },
	};
	char buf[4096];
	int rc = 0;
	for (;;) {
		if (poll(pf, 3, -1) < 0) {
			if (errno == EINTR)
				continue;
			die("poll");
		}
		if (pf[2].revents)
			break;
		if (pf[0].revents) {
			ssize_t n = read(master, buf, sizeof buf);
			if (n > 0) {
				if (write_all(out, buf, (size_t)n) < 0)
					die(p_out);
			} else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
				fprintf(stderr, "%s: terminal closed\n", prog);
				rc = 1;
				break;
			}
		}
		if (pf[1].revents) {
			ssize_t n = read(in, buf, sizeof buf);
			if (n > 0 && write_all(master, buf, (size_t)n) < 0)
				die("writing to the terminal");
		}
	}
	ldisc = N_TTY;
	ioctl(slave, TIOCSETD, &ldisc); /* removes the link */
	close(slave);
	close(master);
	unlink(p_in);
	unlink(p_pid);
	return rc;

usage:
	fprintf(stderr, "usage: %s [-f] [-n NAME] DIR\n", prog);
	return 2;
}
