#include "color/row_kernels.h"

#if defined(RAW2BMP_X86_KERNELS)
#include "color/row_kernels_x86.h"
#endif

int availableRowKernels(const RowKernels** out, int maxCount) {
    int count = 0;
    if (count < maxCount) out[count++] = &portableRowKernels;
#if defined(RAW2BMP_X86_KERNELS)
    __builtin_cpu_init();
    if (count < maxCount && __builtin_cpu_supports("ssse3")) out[count++] = &ssse3RowKernels;
    if (count < maxCount && __builtin_cpu_supports("avx2")) out[count++] = &avx2RowKernels;
#endif
    return count;
}

const RowKernels& bestRowKernels() {
    static const RowKernels* const best = [] {
        const RowKernels* variants[8];
        const int count = availableRowKernels(variants, 8);
        return variants[count - 1];
    }();
    return *best;
}

namespace {
const RowKernels* selected = nullptr;
}

const RowKernels& activeRowKernels() { return selected != nullptr ? *selected : bestRowKernels(); }

void selectRowKernels(const RowKernels& kernels) { selected = &kernels; }
