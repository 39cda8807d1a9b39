// The worker's conversion of a file as it arrives, through the page's
// module as the worker drives it (raw2bmp_web_start_bmp, then
// raw2bmp_decoder_push from one reused buffer), against the whole-file
// conversion (raw2bmp_to_bmp): every mode, with and without interpolation,
// the file arriving in pieces of many sizes (one byte short of a block or a
// stored row, exactly one, one past, large pieces, and the whole file at
// once).  The BMP, header and trailer included, equal byte for byte; each
// row equal to its final self as soon as the decoder counts it complete
// (the thumbnail takes it then); no byte written outside the BMP.
//
//   node push_decoder_test.js MODULE.js   (raw2bmp_web.js or raw2bmp_web_scalar.js)
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");

const createRaw2bmp = require(path.resolve(process.argv[2]));

const kOk = 0, kBadArgument = 5;

// Deterministic pseudo-random bytes (xorshift32).
function fill(bytes, seed) {
    let x = seed >>> 0 || 1;
    for (let i = 0; i < bytes.length; ++i) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        bytes[i] = x & 0xff;
    }
}

async function main() {
    const m = await createRaw2bmp();
    const modes = [];
    for (let i = 0; i < m._raw2bmp_mode_count(); ++i) {
        const at = m._raw2bmp_mode_at(i);
        const mode = {at, layout: m._raw2bmp_web_mode_layout(at), width: m._raw2bmp_web_mode_width(at),
                      height: m._raw2bmp_web_mode_height(at), rawBytes: m._raw2bmp_web_mode_raw_bytes(at),
                      bmpBytes: m._raw2bmp_web_mode_bmp_bytes(at),
                      camera: m.UTF8ToString(m._raw2bmp_web_mode_camera(at))};
        // The accessors against the sizes the header documents.
        const pixels = mode.width * mode.height;
        assert.equal(mode.rawBytes, mode.layout === 1 ? pixels * 3 / 2 : 4768 * mode.height, `mode ${i}`);
        assert.equal(mode.bmpBytes, pixels * 3 + 56, `mode ${i}`);
        assert.equal(mode.camera, mode.layout === 1 ? "C633" : "C330", `mode ${i}`);
        modes.push(mode);
    }
    const largest = (key) => Math.max(...modes.map((mode) => mode[key]));
    const guard = 64;
    // One buffer for the RAW bytes in the module: the whole file for the
    // whole-file conversion, each piece for the decoder.
    const staging = m._malloc(largest("rawBytes"));
    // One BMP buffer (the module's memory holds no more): the whole-file
    // conversion's copied out, then the decoder's written there.
    const parts = m._malloc(largest("bmpBytes") + 2 * guard);
    const bmp = parts + guard;
    const storageBytes = m._raw2bmp_decoder_bytes();
    const storage = m._malloc(storageBytes);
    const out = m._malloc(8);
    const decoderAt = out, rowsAt = out + 4;
    const start = (mode, flags) => m._raw2bmp_web_start_bmp(mode.at, flags, bmp, storage, storageBytes, decoderAt);
    let seed = 1;
    for (const mode of modes) {
        // A planar block is three lines; a packed stored row is its stride.
        const unit = mode.layout === 1 ? 3 * mode.width : mode.rawBytes / mode.height;
        const rowBytes = 3 * mode.width;
        const file = new Uint8Array(mode.rawBytes);
        fill(file, seed++);
        for (const flags of [0, 1]) {
            m.HEAPU8.set(file, staging);
            assert.equal(m._raw2bmp_to_bmp(staging, mode.rawBytes, flags, bmp, mode.bmpBytes), kOk);
            const want = m.HEAPU8.slice(bmp, bmp + mode.bmpBytes);
            for (const piece of [unit - 1, unit, unit + 1, 2 * unit + 7, 65536, 1000003, mode.rawBytes]) {
                const what = `${mode.width} x ${mode.height}, flags ${flags}, pieces of ${piece}`;
                m.HEAPU8.fill(0xa5, parts, parts + mode.bmpBytes + 2 * guard);
                assert.equal(start(mode, flags), kOk, what);
                const decoder = m.HEAPU32[decoderAt >> 2];
                let done = 0;
                for (let from = 0; from < mode.rawBytes; from += piece) {
                    const bytes = file.subarray(from, from + piece);
                    m.HEAPU8.set(bytes, staging);
                    assert.equal(m._raw2bmp_decoder_push(decoder, staging, bytes.length, rowsAt), kOk, what);
                    // The buffer is the next piece's: the decoder keeps
                    // what it still needs of this one.
                    m.HEAPU8.fill(0x5a, staging, staging + bytes.length);
                    const rows = m.HEAP32[rowsAt >> 2];
                    assert.ok(rows >= done && rows <= mode.height, `${what}: ${rows} rows after ${done}`);
                    const made = m.HEAPU8.subarray(bmp + 54 + done * rowBytes, bmp + 54 + rows * rowBytes);
                    assert.ok(Buffer.from(made).equals(want.subarray(54 + done * rowBytes, 54 + rows * rowBytes)),
                              `${what}: rows ${done} to ${rows} counted complete before they were`);
                    done = rows;
                }
                assert.equal(done, mode.height, `${what}: every row once the whole file is in`);
                assert.ok(Buffer.from(m.HEAPU8.subarray(bmp, bmp + mode.bmpBytes)).equals(want), what);
                const outside = [...m.HEAPU8.subarray(parts, bmp),
                                 ...m.HEAPU8.subarray(bmp + mode.bmpBytes, bmp + mode.bmpBytes + guard)];
                assert.ok(outside.every((b) => b === 0xa5), `${what}: written outside the BMP`);
                // Past the file's end: refused.
                assert.equal(m._raw2bmp_decoder_push(decoder, staging, 1, rowsAt), kBadArgument, what);
            }
        }
    }
    // Rows of any other pixel format than a BMP's refused, with nothing
    // written: red first, 4 bytes a pixel, an unknown flag.
    const planar = modes[0];
    for (const flags of [2, 4, 6, 8]) {
        m.HEAPU8.fill(0xa5, parts, parts + planar.bmpBytes + 2 * guard);
        assert.equal(start(planar, flags), kBadArgument, `flags ${flags}`);
        assert.ok(m.HEAPU8.subarray(parts, parts + planar.bmpBytes + 2 * guard).every((b) => b === 0xa5),
                  `flags ${flags}: written`);
    }
    console.log(`ok - ${modes.length} modes, arriving in pieces, equal to the whole-file conversion`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
