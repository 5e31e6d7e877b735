/* ruvo-bare-send IFACE COUNT - the least a sender can do: one raw CAN socket,
 * bound to IFACE, and COUNT writes of the classic frame 123#1122334455667788,
 * back to back. A full transmit queue is waited out with the same 100 us
 * pauses as the library's send, so both sides meet the same kernel. Prints
 * nothing; exit 0 when every frame was written. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
	if (argc != 3) {
		fputs("usage: ruvo-bare-send IFACE COUNT\n", stderr);
		return 2;
	}
	const unsigned long count = strtoul(argv[2], NULL, 10);
	int fd = socket(AF_CAN, SOCK_RAW, CAN_RAW);
	if (fd < 0) { perror("socket"); return 1; }
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
	if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) { perror("SIOCGIFINDEX"); return 1; }
	struct sockaddr_can addr;
	memset(&addr, 0, sizeof addr);
	addr.can_family = AF_CAN;
	addr.can_ifindex = ifr.ifr_ifindex;
	if (bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0) { perror("bind"); return 1; }

	struct can_frame frame;
	memset(&frame, 0, sizeof frame);
	frame.can_id = 0x123;
	frame.len = 8;
	const unsigned char payload[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	memcpy(frame.data, payload, sizeof payload);

	for (unsigned long i = 0; i < count;) {
		ssize_t n = write(fd, &frame, sizeof frame);
		if (n == (ssize_t)sizeof frame) {
			++i;
		} else if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
			struct timespec pause = {0, 100000};
			nanosleep(&pause, NULL);
		} else if (!(n < 0 && errno == EINTR)) {
			perror("write");
			return 1;
		}
	}
	return 0;
}
