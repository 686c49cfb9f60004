// Timestamps: whole seconds since 1970-01-01 00:00:00 UTC in an unsigned 32-bit count, with the
// period arithmetic collectors use to pace slow work. All arithmetic wraps modulo 2^32.
//
//   ts::Ts now = ts::Now();
//   ts::Ts start = ts::Floor(now, 60);
//   if (now == ts::RandomlyWithinNext(start, 60)) RunSlowQuery();
//
// Everything here is a pure function of its arguments except Now(), which reads the real
// clock; code that needs fake time takes the seconds as a parameter instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace ts {

using Ts = uint32_t;

// Now returns the current Unix time in whole seconds, truncated to 32 bits.
Ts Now();

// Time returns the UTC calendar time of second t.
std::chrono::sys_seconds Time(Ts t);

// Add and Sub return t + u and t - u, wrapping modulo 2^32.
Ts Add(Ts t, Ts u);
Ts Sub(Ts t, Ts u);

// Floor returns the start of the period of p seconds that contains t: t - (t mod p).
// Ceil returns t when it starts a period, else the start of the next one (wrapping).
// REQUIRES: p > 0. A zero period is a programming error; it throws std::invalid_argument
// (a task fault) rather than dividing by zero.
Ts Floor(Ts t, uint32_t p);
Ts Ceil(Ts t, uint32_t p);

// RandomlyWithinNext returns a second in [t, t + p) chosen from the MD5 of t + seed, so every
// caller with the same seed picks the same second for the same period start, while successive
// periods usually get different seconds. A seed of 0 is the same as no seed.
// REQUIRES: p > 0 (throws std::invalid_argument otherwise).
Ts RandomlyWithinNext(Ts t, uint32_t p, uint32_t seed = 0);

// RandomlyWithin returns the chosen second of the period of p seconds that contains t:
// RandomlyWithinNext(Floor(t, p), p, seed). REQUIRES: p > 0.
Ts RandomlyWithin(Ts t, uint32_t p, uint32_t seed = 0);

// Yesterday and Tomorrow return 00:00 UTC of the day before and the day after the one
// containing t (wrapping at the ends of the 32-bit range).
Ts Yesterday(Ts t);
Ts Tomorrow(Ts t);

}  // namespace ts
