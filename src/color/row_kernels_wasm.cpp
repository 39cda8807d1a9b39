// WebAssembly SIMD row kernels (compiled with -msimd128): the body of the
// SSSE3 and AVX2 kernels, row_kernels_x86_body.h, on 16 pixels at a time,
// one 128-bit vector, written in WebAssembly's own vector instructions.
//
// Every x86 instruction the body uses has a WebAssembly counterpart that
// gives the same lanes on the values it meets here:
//
//   pshufb      i8x16.swizzle: an index of 16 or more gives 0, and the
//               masks hold 0..15 or -1 (0xFF), which pshufb also zeroes
//   pmaddwd     i32x4.dot_i16x8_s, the same pairwise products and sums
//   pmulhrsw    i16x8.q15mulr_sat_s, (a b + 2^14) >> 15 like pmulhrsw, but
//               saturated; it differs only for -32768 * -32768, and the
//               operands here are 2 (x - 128), at least -256
//   pavgb       u8x16.avgr, (a + b + 1) >> 1
//   packssdw    i16x8.narrow_i32x4_s; packuswb i8x16.narrow_i16x8_u (both
//               read signed lanes and saturate)
//   punpck*, palignr   fixed shuffles, i8x16.shuffle
//
// so the results are those of the portable kernels bit for bit.
//
// A WebAssembly module is checked as a whole when it is loaded: an engine
// without SIMD refuses the module, and a module that runs has SIMD.  The
// rest of the library is built without -msimd128, so the portable kernels
// stay scalar code.
#include <wasm_simd128.h>

#include "color/row_kernels_detail.h"
#include "color/row_kernels_x86_body.h"

namespace raw2bmp {

namespace {

// The instructions the body is written in, at 128 bits.
struct WasmSimd {
    using Vec = v128_t;
    static constexpr int kHalves = 1;

    static Vec load(const std::uint8_t* p) { return wasm_v128_load(p); }
    static void store(std::uint8_t* p, Vec v) { wasm_v128_store(p, v); }
    // One half only: the vector at p; and two vectors as they are.
    static Vec loadHalves(const std::uint8_t* p) { return load(p); }
    static void splitHalves(Vec first, Vec second, Vec& even, Vec& odd) {
        even = first;
        odd = second;
    }
    // Three vectors of 3-byte pixels, or four of 4-byte ones, already in
    // order.
    static void storeBgr(const Vec (&out)[3], std::uint8_t* pixels) {
        for (int i = 0; i < 3; ++i) store(pixels + 16 * i, out[i]);
    }
    static void storeQuads(const Vec (&out)[4], std::uint8_t* pixels) {
        for (int i = 0; i < 4; ++i) store(pixels + 16 * i, out[i]);
    }

    static Vec zero() { return wasm_i32x4_splat(0); }
    static Vec set8(char x) { return wasm_i8x16_splat(static_cast<std::int8_t>(x)); }
    static Vec set16(short x) { return wasm_i16x8_splat(x); }
    static Vec set32(int x) { return wasm_i32x4_splat(x); }
    template <typename... Bytes>
    static Vec repeat8(Bytes... b) {
        return wasm_i8x16_make(static_cast<std::int8_t>(b)...);
    }

    static Vec bitAnd(Vec a, Vec b) { return wasm_v128_and(a, b); }
    static Vec bitOr(Vec a, Vec b) { return wasm_v128_or(a, b); }
    static Vec bitXor(Vec a, Vec b) { return wasm_v128_xor(a, b); }
    static Vec add16(Vec a, Vec b) { return wasm_i16x8_add(a, b); }
    static Vec add32(Vec a, Vec b) { return wasm_i32x4_add(a, b); }
    static Vec avg8(Vec a, Vec b) { return wasm_u8x16_avgr(a, b); }
    static Vec madd16(Vec a, Vec b) { return wasm_i32x4_dot_i16x8(a, b); }
    static Vec mulhrs16(Vec a, Vec b) { return wasm_i16x8_q15mulr_sat(a, b); }
    template <int N>
    static Vec slli16(Vec a) {
        return wasm_i16x8_shl(a, N);
    }
    template <int N>
    static Vec slli32(Vec a) {
        return wasm_i32x4_shl(a, N);
    }
    template <int N>
    static Vec srai16(Vec a) {
        return wasm_i16x8_shr(a, N);
    }
    template <int N>
    static Vec srai32(Vec a) {
        return wasm_i32x4_shr(a, N);
    }

    static Vec packs32(Vec a, Vec b) { return wasm_i16x8_narrow_i32x4(a, b); }
    static Vec packus16(Vec a, Vec b) { return wasm_u8x16_narrow_i16x8(a, b); }
    static Vec unpacklo8(Vec a, Vec b) {
        return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    }
    static Vec unpackhi8(Vec a, Vec b) {
        return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    }
    static Vec unpacklo16(Vec a, Vec b) { return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
    static Vec unpackhi16(Vec a, Vec b) { return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
    static Vec unpacklo64(Vec a, Vec b) { return wasm_i64x2_shuffle(a, b, 0, 2); }
    static Vec unpackhi64(Vec a, Vec b) { return wasm_i64x2_shuffle(a, b, 1, 3); }
    static Vec shuffle8(Vec a, Vec m) { return wasm_i8x16_swizzle(a, m); }
    // palignr: the 32 bytes low, high, from byte N on.
    template <int N>
    static Vec alignr(Vec high, Vec low) {
        return wasm_i8x16_shuffle(low, high, N, N + 1, N + 2, N + 3, N + 4, N + 5, N + 6, N + 7, N + 8, N + 9, N + 10,
                                  N + 11, N + 12, N + 13, N + 14, N + 15);
    }
};

static_assert(kWidestChunkPixels % kChunkPixels<WasmSimd> == 0);

}  // namespace

const RowKernels wasmSimdRowKernels[kPixelFormatCount] = {
    rowKernelsOf<WasmSimd, PixelFormat::Bgr>("wasm-simd128"),
    rowKernelsOf<WasmSimd, PixelFormat::Rgb>("wasm-simd128"),
    rowKernelsOf<WasmSimd, PixelFormat::Bgra>("wasm-simd128"),
    rowKernelsOf<WasmSimd, PixelFormat::Rgba>("wasm-simd128"),
};

}  // namespace raw2bmp
