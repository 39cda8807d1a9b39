#include "decoders/push_decoder.h"

#include <cstring>
#include <utility>

namespace raw2bmp {

namespace {

enum Kind { Upper = 0, Chroma = 1, Lower = 2 };

std::uint8_t* rowAt(const PushDecoder& d, std::int32_t row) { return d.pixels + row * d.stride; }

// A packed stored row, or a planar line, has arrived whole at p.
void lineArrived(PushDecoder& d, const std::uint8_t* p) {
    const RowKernels& k = *d.kernels;
    const int width = d.mode->width;
    if (d.kinds == 1) {
        (d.interpolate ? k.packedToBgrRowInterpolated : k.packedToBgrRow)(p, rowAt(d, d.line), width);
        d.rows = d.line + 1;
        return;
    }
    const int block = d.line / 3;
    const bool last = block == d.mode->height / 2 - 1;
    const std::int32_t top = 2 * block;
    switch (d.line % 3) {
        case Upper:
            d.held[Upper] = p;
            d.upperDone = false;
            return;
        case Chroma:
            if (!d.interpolate) {
                d.held[Chroma] = p;
                return;
            }
            // The block's chroma, expanded; with it the block before's
            // lower row (which blends it with its own) and this block's
            // upper row are made.
            k.chromaPairsToLinesInterpolated(p, d.nextCb, d.nextCr, width);
            if (block > 0)
                k.yccToBgrRowInterpolated(d.held[Lower], d.cb, d.nextCb, d.cr, d.nextCr, rowAt(d, top - 1), width);
            std::swap(d.cb, d.nextCb);
            std::swap(d.cr, d.nextCr);
            k.yccToBgrRow(d.held[Upper], d.cb, d.cr, rowAt(d, top), width);
            d.held[Upper] = d.held[Lower] = nullptr;
            d.rows = top + 1;
            return;
        case Lower:
            if (!d.interpolate) {
                if (d.upperDone) {
                    k.planarBlockToBgrRows(p, p, d.held[Chroma], rowAt(d, top + 1), d.scratch, width);
                } else {
                    k.planarBlockToBgrRows(d.held[Upper], p, d.held[Chroma], rowAt(d, top), rowAt(d, top + 1), width);
                }
                d.held[Upper] = d.held[Chroma] = nullptr;
                d.rows = top + 2;
                return;
            }
            if (last) {
                k.yccToBgrRow(p, d.cb, d.cr, rowAt(d, top + 1), width);
                d.rows = top + 2;
                return;
            }
            d.held[Lower] = p;
            return;
    }
}

// At the end of a piece: lines still needed that lie in it are copied into
// the decoder's own, and without interpolation a block whose chroma is in
// but not its lower luma gets its upper row now.
void endOfPiece(PushDecoder& d, const std::uint8_t* bytes, std::size_t count) {
    const std::size_t lineBytes = static_cast<std::size_t>(d.mode->width);
    for (int kind = 0; kind < d.kinds; ++kind) {
        const std::uint8_t* at = d.held[kind];
        if (at != nullptr && at >= bytes && at < bytes + count) {
            std::memcpy(d.own[kind], at, lineBytes);
            d.held[kind] = d.own[kind];
        }
    }
    if (d.kinds == 3 && !d.interpolate && d.line % 3 == Lower && !d.upperDone) {
        const std::int32_t top = 2 * (d.line / 3);
        d.kernels->planarBlockToBgrRows(d.held[Upper], d.held[Upper], d.held[Chroma], rowAt(d, top), d.scratch,
                                        d.mode->width);
        d.upperDone = true;
        d.rows = top + 1;
    }
}

}  // namespace

void startPushDecoder(PushDecoder& d, const CameraMode& mode, const RowKernels& kernels, int interpolate,
                      std::uint8_t* pixels, std::ptrdiff_t stride) {
    d.mode = &mode;
    d.kernels = &kernels;
    d.interpolate = interpolate;
    d.pixels = pixels;
    d.stride = stride;
    d.taken = 0;
    d.rows = 0;
    const bool planar = mode.kind == ModeKind::Planar;
    d.lineBytes = planar ? mode.width : mode.rowStride;
    d.usedBytes = planar ? mode.width : 2 * mode.width;
    d.kinds = planar ? 3 : 1;
    d.line = 0;
    d.lineTaken = 0;
    d.upperDone = false;
    d.held[0] = d.held[1] = d.held[2] = nullptr;
    d.cb = d.chroma.line[0];
    d.cr = d.chroma.line[1];
    d.nextCb = d.chroma.line[2];
    d.nextCr = d.chroma.line[3];
}

std::int32_t pushBytes(PushDecoder& d, const std::uint8_t* bytes, std::size_t count) {
    const std::uint8_t* at = bytes;
    std::size_t left = count;
    d.taken += static_cast<std::int64_t>(count);
    while (left > 0) {
        const auto inLine = static_cast<std::size_t>(d.lineTaken);
        const auto used = static_cast<std::size_t>(d.usedBytes);
        const std::size_t lineLeft = static_cast<std::size_t>(d.lineBytes) - inLine;
        const std::size_t step = left < lineLeft ? left : lineLeft;
        if (inLine < used) {
            // Some of the line's used bytes are here: whole in this piece,
            // the line is used where it lies; else they join its own copy.
            const std::size_t usedHere = step < used - inLine ? step : used - inLine;
            std::uint8_t* const own = d.own[d.line % d.kinds];
            if (inLine == 0 && usedHere == used) {
                lineArrived(d, at);
            } else {
                std::memcpy(own + inLine, at, usedHere);
                if (inLine + usedHere == used) lineArrived(d, own);
            }
        }
        at += step;
        left -= step;
        d.lineTaken += static_cast<std::int32_t>(step);
        if (d.lineTaken == d.lineBytes) {
            d.lineTaken = 0;
            ++d.line;
        }
    }
    endOfPiece(d, bytes, count);
    return d.rows;
}

}  // namespace raw2bmp
