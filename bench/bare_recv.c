/* ruvo-bare-recv IFACE COUNT IDLE_MS - the least a receiver can do with the
 * same socket as ruvo-candump's (error filter, drop counter, timestamps, the
 * same buffer size, batches of 64 through recvmmsg): receive until COUNT
 * frames arrived or, once the first one came, IDLE_MS pass without any.
 * Prints nothing per frame; at the end one line:
 *   frames=N drops=D first_ns=F last_ns=T
 * with F the CLOCK_MONOTONIC time the first frames were fetched and T the time
 * of the last ones, known without a clock read per batch: the end, less the
 * idle time when that ended the run. "ready" goes to stderr once the socket is
 * bound. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define CONTROL_BYTES 152

static int64_t nowNs(void) {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int setInt(int fd, int level, int name, int value) {
	return setsockopt(fd, level, name, &value, sizeof value);
}

int main(int argc, char** argv) {
	if (argc != 4) {
		fputs("usage: ruvo-bare-recv IFACE COUNT IDLE_MS\n", stderr);
		return 2;
	}
	const unsigned long count = strtoul(argv[2], NULL, 10);
	const int idleMs = atoi(argv[3]);
	int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
	if (fd < 0) { perror("socket"); return 1; }
	can_err_mask_t errMask = CAN_ERR_MASK;
	setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errMask, sizeof errMask);
	setInt(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
	setInt(fd, SOL_SOCKET, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
	                                            SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE);
	if (setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, 8 * 1024 * 1024) < 0) setInt(fd, SOL_SOCKET, SO_RCVBUF, 8 * 1024 * 1024);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
	if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) { perror("SIOCGIFINDEX"); return 1; }
	struct sockaddr_can addr;
	memset(&addr, 0, sizeof addr);
	addr.can_family = AF_CAN;
	addr.can_ifindex = ifr.ifr_ifindex;
	if (bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0) { perror("bind"); return 1; }
	fputs("ready\n", stderr);

	static struct canfd_frame frames[BATCH];
	static struct sockaddr_can sources[BATCH];
	static struct iovec iovs[BATCH];
	static unsigned char controls[BATCH][CONTROL_BYTES];
	static struct mmsghdr msgs[BATCH];
	unsigned long received = 0;
	uint32_t drops = 0;
	int64_t firstNs = 0;
	int idled = 0;
	while (received < count) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int ready = poll(&pfd, 1, received == 0 ? 60000 : idleMs);
		if (ready < 0 && errno == EINTR) continue;
		if (ready <= 0) {
			idled = 1;
			break;
		}
		for (int k = 0; k < BATCH; ++k) {
			iovs[k].iov_base = &frames[k];
			iovs[k].iov_len = sizeof frames[k];
			msgs[k].msg_hdr.msg_name = &sources[k];
			msgs[k].msg_hdr.msg_namelen = sizeof sources[k];
			msgs[k].msg_hdr.msg_iov = &iovs[k];
			msgs[k].msg_hdr.msg_iovlen = 1;
			msgs[k].msg_hdr.msg_control = controls[k];
			msgs[k].msg_hdr.msg_controllen = CONTROL_BYTES;
			msgs[k].msg_hdr.msg_flags = 0;
			msgs[k].msg_len = 0;
		}
		int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN) continue;
			perror("recvmmsg");
			return 1;
		}
		if (n == 0) continue;
		if (firstNs == 0) firstNs = nowNs();
		for (int k = 0; k < n; ++k) {
			if (!(frames[k].can_id & CAN_ERR_FLAG)) ++received;
			for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr); c; c = CMSG_NXTHDR(&msgs[k].msg_hdr, c))
				if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) memcpy(&drops, CMSG_DATA(c), sizeof drops);
		}
	}
	const int64_t lastNs = nowNs() - (idled ? (int64_t)idleMs * 1000000 : 0);
	printf("frames=%lu drops=%u first_ns=%lld last_ns=%lld\n", received, drops, (long long)firstNs, (long long)lastNs);
	return 0;
}
