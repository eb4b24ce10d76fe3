/*
 * Force-included (clang -include) ahead of every QuickJS source file so that
 * the engine builds for wasm32-wasi without touching QuickJS itself.
 */
#ifndef ZAFTO_ENGINE_WASI_COMPAT_H_
#define ZAFTO_ENGINE_WASI_COMPAT_H_

#include <fenv.h>
#include <stddef.h>
#include <stdio.h>

/*
 * wasi-libc has no threads: pretending to be emscripten keeps QuickJS from
 * building its Atomics on pthreads. That same switch also drops the native
 * stack check, which we want back: a runaway recursion must become a
 * RangeError, not a write below the shadow stack.
 */
#define EMSCRIPTEN 1
#define CONFIG_STACK_CHECK 1

#ifndef CONFIG_VERSION
#define CONFIG_VERSION "2021-03-27"
#endif

/*
 * Wasm floating point only rounds to nearest, so fenv.h lacks the directed
 * modes. QuickJS asks for them around snprintf to round exact decimal ties
 * away from zero (Number.prototype.toFixed and friends); the replacements
 * below honour a directed mode by rounding the exact decimal expansion
 * themselves.
 */
#ifndef FE_DOWNWARD
#define FE_DOWNWARD 0x400
#endif
#ifndef FE_UPWARD
#define FE_UPWARD 0x800
#endif

int zafto_fesetround(int mode);
int zafto_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define fesetround zafto_fesetround
#define snprintf zafto_snprintf

#endif /* ZAFTO_ENGINE_WASI_COMPAT_H_ */
