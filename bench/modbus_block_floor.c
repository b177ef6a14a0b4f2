/* The reference bound's plain libmodbus loop for block reads: one Read Holding Registers request
 * for 64 contiguous registers (PDU 0..63) of unit 1 every INTERVAL_MS, 38400 8N1, response time-out
 * 200 ms. No logging, no decoding, no sinks: the smallest poller for the agent's block-read
 * workload (`max_block_words = 64`).
 *
 *   gcc -O2 -o modbus-block-floor bench/modbus_block_floor.c $(pkg-config --cflags --libs libmodbus)
 *   ./mbslave block.log &     # the fast slave of the reference bound; prints its terminal
 *   ./modbus-block-floor /dev/pts/N 200
 *
 * CPU per cycle: the change of the process's CPU time over a window divided by the requests its
 * slave logged meanwhile (one per cycle). */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
  if (argc < 3) { fprintf(stderr, "usage: modbus-block-floor TTY INTERVAL_MS\n"); return 2; }
  long interval_ms = atol(argv[2]);
  modbus_t *ctx = modbus_new_rtu(argv[1], 38400, 'N', 8, 1);
  if (!ctx) { perror("modbus_new_rtu"); return 1; }
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 0, 200000);
  if (modbus_connect(ctx) != 0) { fprintf(stderr, "connect: %s\n", modbus_strerror(errno)); return 1; }
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  unsigned long errors = 0, sum = 0;
  for (;;) {
    uint16_t v[64];
    if (modbus_read_registers(ctx, 0, 64, v) == 64) {
      for (int i = 0; i < 64; i++) sum += v[i];
    } else if (++errors % 16 == 0) {
      fprintf(stderr, "errors %lu\n", errors);
    }
    next.tv_nsec += interval_ms * 1000000L;
    while (next.tv_nsec >= 1000000000L) { next.tv_nsec -= 1000000000L; next.tv_sec++; }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  (void)sum;
}
