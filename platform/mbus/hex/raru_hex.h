/* Hexadecimal digits as M-Bus texts write them (secondary addresses and
 * masks, frames in the simulator's scenarios), read in one place for the
 * M-Bus library, the simulator and the service's found rows. Not part of the
 * library's API (nothing of <mbus/mbus.h>). Header-only, C and C++; pure
 * functions, any thread. */
#ifndef RARU_HEX_H
#define RARU_HEX_H

#include <stddef.h>

/* 0..15 for '0'-'9', 'A'-'F' and 'a'-'f'; -1 for any other character. */
static inline int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* The byte written at s[0] s[1] (high digit first), 0..255; -1 when either
 * is not a hex digit. REQUIRES: two characters readable at `s`. */
static inline int hex_byte(const char *s)
{
	const int hi = hex_digit(s[0]);
	const int lo = hex_digit(s[1]);
	return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

/* Nonzero when the `length` characters at `s` are all hex digits (also when
 * `length` is 0). */
static inline int hex_all_digits(const char *s, size_t length)
{
	for (size_t i = 0; i < length; i++)
		if (hex_digit(s[i]) < 0)
			return 0;
	return 1;
}

#endif
