// The worker's conversion of a file as it arrives (raw2bmp_web_arrived_rows
// in the page's module) against the whole-file conversion (raw2bmp_to_bmp):
// every mode, with and without interpolation, the file arriving in pieces
// of many sizes (one byte short of a block or a stored row, exactly one,
// one past, large pieces, and the whole file at once), equal byte for
// byte, and no byte of the BMP written outside the file's rows.
//
//   node arrived_rows_test.js MODULE.js   (raw2bmp_web.js or raw2bmp_web_scalar.js)
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");

const createRaw2bmp = require(path.resolve(process.argv[2]));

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
        const p = m._raw2bmp_mode_at(i) >> 2;
        modes.push({layout: m.HEAP32[p + 1], width: m.HEAP32[p + 2], height: m.HEAP32[p + 3],
                    rawBytes: m.HEAP32[p + 4], bmpBytes: m.HEAP32[p + 6]});
    }
    const largest = (key) => Math.max(...modes.map((mode) => mode[key]));
    const guard = 64;
    const raw = m._malloc(largest("rawBytes"));
    // One BMP buffer (the module's memory holds no more): the whole-file
    // conversion's copied out, then the pieces' written there.
    const parts = m._malloc(largest("bmpBytes") + 2 * guard);
    const whole = parts + guard;
    let seed = 1;
    for (const mode of modes) {
        // A planar block is three lines; a packed stored row is its stride.
        const unit = mode.layout === 1 ? 3 * mode.width : mode.rawBytes / mode.height;
        const file = new Uint8Array(mode.rawBytes);
        fill(file, seed++);
        for (const flags of [0, 1]) {
            m.HEAPU8.set(file, raw);
            assert.equal(m._raw2bmp_to_bmp(raw, mode.rawBytes, flags, whole, mode.bmpBytes), 0);
            const want = m.HEAPU8.slice(whole, whole + mode.bmpBytes);
            for (const piece of [unit - 1, unit, unit + 1, 2 * unit + 7, 65536, 1000003, mode.rawBytes]) {
                m.HEAPU8.fill(0xa5, parts, parts + mode.bmpBytes + 2 * guard);
                // What has not arrived yet is other bytes (a file before).
                m.HEAPU8.fill(0x5a, raw, raw + mode.rawBytes);
                const bmp = parts + guard;
                let done = 0;
                for (let arrived = 0; done < mode.height;) {
                    const from = arrived;
                    arrived = Math.min(mode.rawBytes, arrived + piece);
                    m.HEAPU8.set(file.subarray(from, arrived), raw + from);
                    const rows = m._raw2bmp_web_arrived_rows(raw, mode.rawBytes, flags, bmp, arrived, done);
                    assert.ok(rows >= done, `${mode.width} x ${mode.height}: rows went back to ${rows}`);
                    if (arrived === mode.rawBytes) assert.equal(rows, mode.height, "every row once all arrived");
                    done = rows;
                }
                const what = `${mode.width} x ${mode.height}, flags ${flags}, pieces of ${piece}`;
                assert.ok(Buffer.from(m.HEAPU8.subarray(bmp, bmp + mode.bmpBytes)).equals(want), what);
                const outside = [...m.HEAPU8.subarray(parts, bmp), ...m.HEAPU8.subarray(bmp + mode.bmpBytes,
                                                                                        bmp + mode.bmpBytes + guard)];
                assert.ok(outside.every((b) => b === 0xa5), `${what}: written outside the BMP`);
            }
        }
    }
    // What the worker never asks, refused.
    const planar = modes[0];
    assert.equal(m._raw2bmp_web_arrived_rows(raw, 1000, 0, whole, 0, 0), -1);
    assert.equal(m._raw2bmp_web_arrived_rows(raw, planar.rawBytes, 2, whole, 0, 0), -1);
    assert.equal(m._raw2bmp_web_arrived_rows(raw, planar.rawBytes, 0, whole, planar.rawBytes + 1, 0), -1);
    assert.equal(m._raw2bmp_web_arrived_rows(raw, planar.rawBytes, 0, whole, planar.rawBytes, 1), -1);
    console.log(`ok - ${modes.length} modes, arriving in pieces, equal to the whole-file conversion`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
