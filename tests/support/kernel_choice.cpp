// kernel_choice: prints the name of the row kernel variant this CPU gets,
// as the converter chooses it.  The tests run it under emulated CPU models.
#include <cstdio>

#include "color/row_kernels.h"

using namespace raw2bmp;

int main() {
    std::printf("%s\n", bestRowKernels().name);
    return 0;
}
