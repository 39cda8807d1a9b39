// Which kernel variant runs: the fastest one this CPU supports, found once.
#include "color/row_kernels.h"

#include "color/row_kernels_detail.h"

#if defined(RAW2BMP_NEON_KERNELS) && !defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

CpuFeatures thisCpu() {
#if defined(RAW2BMP_X86_KERNELS)
    __builtin_cpu_init();
    return {__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0, false};
#elif defined(RAW2BMP_NEON_KERNELS) && defined(__aarch64__)
    return {false, false, true};  // part of every aarch64 CPU
#elif defined(RAW2BMP_NEON_KERNELS)
    return {false, false, (getauxval(AT_HWCAP) & HWCAP_NEON) != 0};  // 32-bit ARM: the kernel knows
#else
    return {false, false, false};
#endif
}

int offeredRowKernels(CpuFeatures cpu, const RowKernels** out, int maxCount) {
    int count = 0;
    if (count < maxCount) out[count++] = &portableRowKernels;
#if defined(RAW2BMP_X86_KERNELS)
    if (count < maxCount && cpu.ssse3) out[count++] = &ssse3RowKernels;
    // The AVX2 code uses SSSE3 instructions too (every AVX2 CPU has them).
    if (count < maxCount && cpu.avx2 && cpu.ssse3) out[count++] = &avx2RowKernels;
#elif defined(RAW2BMP_NEON_KERNELS)
    if (count < maxCount && cpu.neon) out[count++] = &neonRowKernels;
#else
    (void)cpu;
#endif
    return count;
}

int availableRowKernels(const RowKernels** out, int maxCount) { return offeredRowKernels(thisCpu(), out, maxCount); }

const RowKernels& bestRowKernels() {
    static const RowKernels* const best = [] {
        const RowKernels* variants[4];
        return variants[availableRowKernels(variants, 4) - 1];
    }();
    return *best;
}

namespace {
const RowKernels* chosen = nullptr;
}

const RowKernels& activeRowKernels() { return chosen != nullptr ? *chosen : bestRowKernels(); }

RowKernelScope::RowKernelScope(const RowKernels& kernels) : previous(chosen) { chosen = &kernels; }

RowKernelScope::~RowKernelScope() { chosen = previous; }
