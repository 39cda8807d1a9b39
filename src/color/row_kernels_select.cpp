#include "color/row_kernels.h"

int availableRowKernels(const RowKernels** out, int maxCount) {
    int count = 0;
    if (count < maxCount) out[count++] = &portableRowKernels;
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
