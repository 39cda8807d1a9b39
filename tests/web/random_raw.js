// Deterministic pseudo-random bytes (xorshift32) for the page's tests: any
// bytes make a valid RAW file, and random ones reach every sample value and
// edge.
"use strict";

function randomBytes(count, seed) {
    const bytes = Buffer.alloc(count);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        bytes[i] = x & 0xff;
    }
    return bytes;
}

module.exports = {randomBytes};
