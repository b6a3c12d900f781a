// A CPU-bound ARMv6-M guest for comparing engines: per iteration a CRC-32 from a
// table in flash, an insertion sort, a Q15 FIR filter (MULS), a word copy and a
// recursion, about 16,400 instructions; after kIterations it ends with the
// semihosting exit request (reason 0x20026). The iteration count is the word
// g_iterations at the start of RAM, which the host writes before the run (the
// board through its memory, QEMU with a loader device). Its own vector table and start-up:
// the same code runs on the board (flash at 0x08000000) and on QEMU's microbit
// machine (flash at 0). Built freestanding: no library at all.
#include <stdint.h>

#ifndef GUEST_FLASH_ACR
#define GUEST_FLASH_ACR 0  // the board's FLASH ACR (one wait state, prefetch), or 0: none
#endif

namespace {

struct CrcTable {
  uint32_t entry[256];
};
constexpr CrcTable make_crc_table() {
  CrcTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t.entry[i] = c;
  }
  return t;
}
constexpr CrcTable kCrc = make_crc_table();  // in flash: read by LDR from the table

constexpr int16_t kTaps[16] = {-120, 340, -810, 1650, -2900, 4600, -6700, 9800,
                               9800, -6700, 4600, -2900, 1650, -810, 340, -120};

uint8_t g_bytes[256];
uint32_t g_words[64], g_copy[64];
int32_t g_sort[28];
int16_t g_samples[80], g_filtered[64];

uint32_t crc32(const uint8_t* p, uint32_t n, uint32_t crc) {
  crc = ~crc;
  for (uint32_t i = 0; i < n; ++i) crc = kCrc.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void insertion_sort(int32_t* a, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    const int32_t v = a[i];
    uint32_t j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

void fir(const int16_t* x, int16_t* y, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    int32_t acc = 0;
    for (uint32_t k = 0; k < 16; ++k) acc += static_cast<int32_t>(x[i + k]) * kTaps[k];
    y[i] = static_cast<int16_t>(acc >> 15);
  }
}

[[gnu::noinline]] void copy_words(uint32_t* __restrict to, const uint32_t* __restrict from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    asm("" ::: "memory");  // a plain loop, not a call to memcpy
    to[i] = from[i];
  }
}

[[gnu::noinline]] uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

uint32_t iteration(uint32_t seed) {
  for (uint32_t i = 0; i < 256; ++i) g_bytes[i] = static_cast<uint8_t>(seed + i * 37);
  uint32_t r = crc32(g_bytes, 256, seed);
  for (uint32_t i = 0; i < 28; ++i) g_sort[i] = static_cast<int32_t>((r >> (i & 15)) ^ (i * 0x9E3779B9u));
  insertion_sort(g_sort, 28);
  r += static_cast<uint32_t>(g_sort[0] ^ g_sort[27]);
  for (uint32_t i = 0; i < 80; ++i) g_samples[i] = static_cast<int16_t>((r >> (i & 7)) + i * 411);
  fir(g_samples, g_filtered, 64);
  r += static_cast<uint32_t>(g_filtered[5] + g_filtered[63]);
  for (uint32_t i = 0; i < 64; ++i) g_words[i] = r + i;
  copy_words(g_copy, g_words, 64);
  r ^= g_copy[63];
  return r + fib(9);
}

[[noreturn]] void exit_semihosting() {
  for (;;) {
    asm volatile(
        "movs r0, #0x18\n"  // SYS_EXIT
        "ldr r1, =0x20026\n"  // ADP_Stopped_ApplicationExit
        "bkpt #0xAB\n" ::
            : "r0", "r1", "memory");
  }
}

}  // namespace

// Written by the host; never initialised by the guest.
extern "C" {
[[gnu::section(".iterations"), gnu::used]] volatile uint32_t g_iterations;
volatile uint32_t g_result;  // for comparing engines
}

extern "C" [[noreturn]] void guest_reset() {
  if constexpr (GUEST_FLASH_ACR != 0) *reinterpret_cast<volatile uint32_t*>(GUEST_FLASH_ACR) = 0x11;  // LATENCY 1, PRFTBE
  uint32_t r = 1;
  const uint32_t n = g_iterations;
  for (uint32_t k = 0; k < n; ++k) r = iteration(r);
  g_result = r;
  exit_semihosting();
}

extern "C" uint32_t __stack_top;
extern "C" [[gnu::section(".vectors"), gnu::used]] void (*const guest_vectors[])() = {
    reinterpret_cast<void (*)()>(&__stack_top),
    guest_reset,
};
