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
    // GCC's answer for the AVX-512 features includes the OS's: it reports
    // them only when XGETBV shows the ZMM and opmask state enabled.
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return {__builtin_cpu_supports("ssse3") != 0,
            __builtin_cpu_supports("avx2") != 0,
            avx512,
            avx512 && __builtin_cpu_supports("avx512vbmi") != 0,
            false,
            false};
#elif defined(RAW2BMP_NEON_KERNELS) && defined(__aarch64__)
    return {false, false, false, false, true, false};  // part of every aarch64 CPU
#elif defined(RAW2BMP_NEON_KERNELS)
    return {false, false, false, false, (getauxval(AT_HWCAP) & HWCAP_NEON) != 0,
            false};  // 32-bit ARM: the kernel knows
#elif defined(RAW2BMP_WASM_KERNELS)
    // The engine validated the whole module, SIMD kernels included, before
    // any of it ran: running here means it has SIMD.
    return {false, false, false, false, false, true};
#else
    return {false, false, false, false, false, false};
#endif
}

namespace {

bool anyCpu(const CpuFeatures&) { return true; }
#if defined(RAW2BMP_X86_KERNELS)
bool hasSsse3(const CpuFeatures& cpu) { return cpu.ssse3; }
// The AVX2 code uses SSSE3 instructions too (every AVX2 CPU has them).
bool hasAvx2(const CpuFeatures& cpu) { return cpu.avx2 && cpu.ssse3; }
// The AVX-512 code finishes rows with AVX2 chunks.
bool hasAvx512(const CpuFeatures& cpu) { return cpu.avx512 && hasAvx2(cpu); }
bool hasAvx512Vbmi(const CpuFeatures& cpu) { return cpu.avx512vbmi && hasAvx512(cpu); }
#elif defined(RAW2BMP_NEON_KERNELS)
bool hasNeon(const CpuFeatures& cpu) { return cpu.neon; }
#elif defined(RAW2BMP_WASM_KERNELS)
bool hasSimd128(const CpuFeatures& cpu) { return cpu.simd128; }
#endif

// Slowest first: the fastest a CPU can run is the last one it is offered.
constexpr KernelVariant kBuiltVariants[] = {
    {portableRowKernels, anyCpu},
#if defined(RAW2BMP_X86_KERNELS)
    {ssse3RowKernels, hasSsse3},   {avx2RowKernels, hasAvx2},
    {avx512RowKernels, hasAvx512}, {avx512VbmiRowKernels, hasAvx512Vbmi},
#elif defined(RAW2BMP_NEON_KERNELS)
    {neonRowKernels, hasNeon},
#elif defined(RAW2BMP_WASM_KERNELS)
    {wasmSimdRowKernels, hasSimd128},
#endif
};

}  // namespace

std::span<const KernelVariant> builtKernelVariants() { return kBuiltVariants; }

int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, PixelFormat format,
                      const RowKernels** out, int maxCount) {
    int count = 0;
    for (const KernelVariant& variant : registry) {
        if (!variant.runsOn(cpu)) continue;
        if (count < maxCount) out[count] = &variant.kernels[static_cast<int>(format)];
        ++count;
    }
    return count;
}

int offeredRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, const RowKernels** out, int maxCount) {
    return offeredRowKernels(registry, cpu, PixelFormat::Bgr, out, maxCount);
}

const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu, PixelFormat format) {
    const RowKernels* fastest = portableRowKernels;
    for (const KernelVariant& variant : registry)
        if (variant.runsOn(cpu)) fastest = variant.kernels;
    return fastest[static_cast<int>(format)];
}

const RowKernels& fastestRowKernels(std::span<const KernelVariant> registry, CpuFeatures cpu) {
    return fastestRowKernels(registry, cpu, PixelFormat::Bgr);
}

int availableRowKernels(PixelFormat format, const RowKernels** out, int maxCount) {
    return offeredRowKernels(builtKernelVariants(), thisCpu(), format, out, maxCount);
}

int availableRowKernels(const RowKernels** out, int maxCount) {
    return availableRowKernels(PixelFormat::Bgr, out, maxCount);
}

const RowKernels& bestRowKernels(PixelFormat format) {
    // The variant's tables, in PixelFormat's order.
    static const RowKernels* const best = &fastestRowKernels(builtKernelVariants(), thisCpu(), PixelFormat::Bgr);
    return best[static_cast<int>(format)];
}

const RowKernels& bestRowKernels() { return bestRowKernels(PixelFormat::Bgr); }

}  // namespace raw2bmp
