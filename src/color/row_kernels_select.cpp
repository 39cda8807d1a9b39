// Which kernel variant runs: the fastest one this CPU supports, found once.
#include "color/row_kernels.h"

#include "color/row_kernels_detail.h"

#if defined(RAW2BMP_NEON_KERNELS) && !defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace raw2bmp {

CpuFeatures thisCpu() {
#if defined(RAW2BMP_X86_KERNELS)
    __builtin_cpu_init();
    return {__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0, false, false};
#elif defined(RAW2BMP_NEON_KERNELS) && defined(__aarch64__)
    return {false, false, true, false};  // part of every aarch64 CPU
#elif defined(RAW2BMP_NEON_KERNELS)
    return {false, false, (getauxval(AT_HWCAP) & HWCAP_NEON) != 0, false};  // 32-bit ARM: the kernel knows
#elif defined(RAW2BMP_WASM_KERNELS)
    // The engine validated the whole module, SIMD kernels included, before
    // any of it ran: running here means it has SIMD.
    return {false, false, false, true};
#else
    return {false, false, false, false};
#endif
}

namespace {

bool anyCpu(const CpuFeatures&) { return true; }
#if defined(RAW2BMP_X86_KERNELS)
bool hasSsse3(const CpuFeatures& cpu) { return cpu.ssse3; }
// The AVX2 code uses SSSE3 instructions too (every AVX2 CPU has them).
bool hasAvx2(const CpuFeatures& cpu) { return cpu.avx2 && cpu.ssse3; }
#elif defined(RAW2BMP_NEON_KERNELS)
bool hasNeon(const CpuFeatures& cpu) { return cpu.neon; }
#elif defined(RAW2BMP_WASM_KERNELS)
bool hasSimd128(const CpuFeatures& cpu) { return cpu.simd128; }
#endif

// Slowest first: the fastest a CPU can run is the last one it is offered.
constexpr KernelVariant kBuiltVariants[] = {
    {&portableRowKernels, anyCpu},
#if defined(RAW2BMP_X86_KERNELS)
    {&ssse3RowKernels, hasSsse3},
    {&avx2RowKernels, hasAvx2},
#elif defined(RAW2BMP_NEON_KERNELS)
    {&neonRowKernels, hasNeon},
#elif defined(RAW2BMP_WASM_KERNELS)
    {&wasmSimdRowKernels, hasSimd128},
#endif
};

}  // namespace

std::span<const KernelVariant> builtKernelVariants() { return kBuiltVariants; }

int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, const RowKernels** out, int maxCount) {
    int count = 0;
    for (const KernelVariant& variant : registry) {
        if (!variant.runsOn(cpu)) continue;
        if (count < maxCount) out[count] = variant.kernels;
        ++count;
    }
    return count;
}

const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu) {
    const RowKernels* fastest = &portableRowKernels;
    for (const KernelVariant& variant : registry)
        if (variant.runsOn(cpu)) fastest = variant.kernels;
    return *fastest;
}

int availableRowKernels(const RowKernels** out, int maxCount) {
    return offeredRowKernels(builtKernelVariants(), thisCpu(), out, maxCount);
}

const RowKernels& bestRowKernels() {
    static const RowKernels& best = fastestRowKernels(builtKernelVariants(), thisCpu());
    return best;
}

const RowKernels& bestRowKernels(PixelFormat) { return bestRowKernels(); }

}  // namespace raw2bmp
