/*
 * Directed decimal rounding for QuickJS's number formatting on wasm, where
 * the floating-point environment only knows round-to-nearest (see
 * wasi_compat.h). QuickJS sets FE_DOWNWARD or FE_UPWARD only around the two
 * formats "%+.*e" and "%.*f"; for those we print the exact decimal expansion
 * (every double has a finite one) and round it in the requested direction.
 */
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "wasi_compat.h"

#undef snprintf
#undef fesetround

/* Enough fraction digits to print any double exactly: the smallest
   subnormal has 1074 of them, and "%e" needs at most 767 significant ones. */
enum { kExactFixedDigits = 1080, kExactExpDigits = 800, kExactBufSize = 1500 };

static int rounding_mode = FE_TONEAREST;

int zafto_fesetround(int mode) {
  if (mode != FE_TONEAREST && mode != FE_DOWNWARD && mode != FE_UPWARD) return -1;
  rounding_mode = mode;
  return 0;
}

static int print_plain(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

/* True when a digit in s[from, to) other than '0' (or the point) remains. */
static int has_nonzero_tail(const char* s, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    if (s[i] >= '1' && s[i] <= '9') return 1;
  }
  return 0;
}

/* Adds one unit in the last kept place of the digits s[first, end); returns
   1 when the carry ran out of digits (all of them are then '0'). */
static int increment_digits(char* s, size_t first, size_t end) {
  for (size_t i = end; i-- > first;) {
    if (s[i] == '.') continue;
    if (s[i] != '9') {
      s[i]++;
      return 0;
    }
    s[i] = '0';
  }
  return 1;
}

static int copy_out(char* buf, size_t size, const char* s, size_t len) {
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(buf, s, n);
    buf[n] = '\0';
  }
  return (int)len;
}

static int round_away_from_zero(double d) {
  return (rounding_mode == FE_UPWARD && !signbit(d)) ||
         (rounding_mode == FE_DOWNWARD && signbit(d));
}

static int format_fixed(char* buf, size_t size, int prec, double d) {
  char exact[kExactBufSize + 2];
  char* digits = exact + 1; /* room for a carry into a new leading digit */
  int n = print_plain(digits, kExactBufSize, "%.*f", kExactFixedDigits, d);
  if (n < 0 || n >= kExactBufSize || !isfinite(d)) return print_plain(buf, size, "%.*f", prec, d);
  size_t first = digits[0] == '-' ? 1 : 0;
  size_t point = (size_t)(strchr(digits, '.') - digits);
  size_t keep = prec > 0 ? point + 1 + (size_t)prec : point;
  if (has_nonzero_tail(digits, keep, (size_t)n) && round_away_from_zero(d) &&
      increment_digits(digits, first, keep)) {
    /* 9.99 -> 10.00: the new leading digit takes the sign's place, and the
       sign moves one to the left into the spare byte */
    digits--;
    if (first) digits[0] = '-';
    digits[first] = '1';
    keep++;
  }
  return copy_out(buf, size, digits, keep);
}

static int format_exponent(char* buf, size_t size, int prec, double d) {
  char exact[kExactBufSize];
  int n = print_plain(exact, sizeof exact, "%+.*e", kExactExpDigits, d);
  if (n < 0 || n >= (int)sizeof exact || !isfinite(d)) {
    return print_plain(buf, size, "%+.*e", prec, d);
  }
  /* exact = sign, digit, '.', fraction digits, 'e', exponent */
  char* e = strchr(exact, 'e');
  int exponent = atoi(e + 1);
  size_t keep = prec > 0 ? 3 + (size_t)prec : 2;
  if (has_nonzero_tail(exact, keep, (size_t)(e - exact)) && round_away_from_zero(d) &&
      increment_digits(exact, 1, keep)) {
    exact[1] = '1';
    exponent++;
  }
  char out[kExactBufSize];
  memcpy(out, exact, keep);
  int tail = print_plain(out + keep, sizeof out - keep, "e%+03d", exponent);
  return copy_out(buf, size, out, keep + (size_t)tail);
}

int zafto_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n;
  if (rounding_mode != FE_TONEAREST && strcmp(format, "%.*f") == 0) {
    int prec = va_arg(ap, int);
    n = format_fixed(buf, size, prec, va_arg(ap, double));
  } else if (rounding_mode != FE_TONEAREST && strcmp(format, "%+.*e") == 0) {
    int prec = va_arg(ap, int);
    n = format_exponent(buf, size, prec, va_arg(ap, double));
  } else {
    n = vsnprintf(buf, size, format, ap);
  }
  va_end(ap);
  return n;
}
