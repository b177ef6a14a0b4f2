/* The poll thread's system calls per register and nothing else: a yardstick for how much of the
 * agent's poll-path CPU is the kernel's (sleeps, wake-ups, terminal I/O) and how much is its own.
 * Per register, as the agent on a healthy fast line: ppoll on the port until the end of the
 * 1.75 ms gap (input that arrives meanwhile is discarded), the 8-byte Read Holding Registers
 * request, ppoll until the reply is there, one read. 64 registers (PDU 0..63) of unit 1 every
 * 200 ms, 38400 8N1, timer slack 1 ns. No logging, no decoding, no sinks.
 *
 *   gcc -O2 -o syscall-floor bench/syscall_floor.c
 *   ./mbslave floor.log &     # the fast slave of the reference bound; prints its terminal
 *   ./syscall-floor /dev/pts/N
 *
 * CPU per cycle as for the bound: the change of the process's CPU time over a window divided by
 * the requests its slave logged over 64. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static uint16_t crc16(const uint8_t *p, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

static long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

static struct timespec span(long ns) {
  if (ns < 0) ns = 0;
  struct timespec t = {ns / 1000000000L, ns % 1000000000L};
  return t;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: syscall-floor TTY\n");
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct termios line;
  tcgetattr(fd, &line);
  cfmakeraw(&line);
  cfsetspeed(&line, B38400);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &line);

  const long gap = 1750000, timeout = 200000000, interval = 200000000;
  long next = now_ns();
  for (;;) {
    long quiet = now_ns();
    for (int reg = 0; reg < 64; reg++) {
      for (;;) { /* the gap, watching the line */
        struct timespec left = span(quiet + gap - now_ns());
        struct pollfd p = {fd, POLLIN, 0};
        if (ppoll(&p, 1, &left, NULL) == 0) break;
        ioctl(fd, TCFLSH, TCIFLUSH);
      }
      uint8_t request[8] = {1, 3, 0, (uint8_t)reg, 0, 1, 0, 0};
      uint16_t crc = crc16(request, 6);
      request[6] = crc & 0xFF;
      request[7] = crc >> 8;
      if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return 1;
      uint8_t reply[64];
      int got = 0;
      long deadline = now_ns() + timeout;
      while (got < 7) { /* address, function, count, one register, CRC */
        struct timespec left = span(deadline - now_ns());
        struct pollfd p = {fd, POLLIN, 0};
        if (ppoll(&p, 1, &left, NULL) <= 0) break;
        ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n > 0) got += (int)n;
      }
      quiet = now_ns();
    }
    next += interval;
    struct timespec at = span(next);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
  }
}
