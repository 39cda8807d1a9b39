// The page's worker: converts one RAW file at a time with the library
// compiled to WebAssembly, off the page's main thread.  It follows the
// module's code (createRaw2bmp) in the same script.
//
// Memory is fixed when the module starts: one buffer for the largest RAW
// file and one for the largest BMP of the mode table, reused for every
// file; a converted BMP leaves as an ArrayBuffer handed over to the page
// (or a Blob), and nothing of it stays here.
//
// Messages in: {id, file, flags, thumbnail, crc, blob}, and bytes too (the
// file's, an ArrayBuffer) where the worker could not read the file itself
// ({ok: false, unreadable: true}).  Messages out: {id, ok: true, mode,
// flags, bmp, size}: the BMP (an ArrayBuffer, or a Blob when asked),
// made with flags, with a small RGBA picture (thumbnail) and the BMP's
// CRC-32 for a ZIP entry (crc) when asked; or {id, ok: false, message}.
"use strict";

const kThumbnailWidth = 160;

// The smallest module that holds a SIMD instruction: one function that
// returns v128.const 0.  An engine without WebAssembly SIMD refuses it, and
// would refuse the SIMD module as a whole in the same way; such an engine
// gets the module built without SIMD, whose kernels are the portable ones
// (the same pictures, byte for byte, a little slower).
const kSimdProbe = new Uint8Array([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // "\0asm", version 1
    0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,        // type section: () -> v128
    0x03, 0x02, 0x01, 0x00,                          // function section: one of type 0
    0x0a, 0x16, 0x01, 0x14, 0x00,                    // code section: one body, no locals
    0xfd, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // v128.const 0
    0x0b,                                            // end
]);

// A file the browser can no longer read as it was chosen.  Chromium takes
// a chosen file's size and time when first asked for them and refuses to
// read it once either has changed, or once it is gone; Firefox refuses one
// that is gone.  Either way the user has to choose it again.
const kChangedOnDisk = "the file was changed or deleted after it was chosen; choose it again";

// An engine without WebAssembly at all stops every conversion with this.
const kEngineTooOld = "this browser cannot run the converter: it has no WebAssembly";

function startModule() {
    if (typeof WebAssembly !== "object") return Promise.reject(new Error(kEngineTooOld));
    if (WebAssembly.validate(kSimdProbe)) return createRaw2bmp().catch(() => createRaw2bmpScalar());
    return createRaw2bmpScalar();
}

const modulePromise = startModule().then((m) => {
    // The mode table, as raw2bmp_mode_at describes it: camera (a string
    // pointer), layout, width, height (32 bits each), then raw_bytes and
    // bmp_bytes (64 bits each, at offsets 16 and 24).
    const modes = [];
    for (let i = 0; i < m._raw2bmp_mode_count(); ++i) {
        const p = m._raw2bmp_mode_at(i);
        const i32 = (offset) => m.HEAP32[(p + offset) >> 2];
        const u64 = (offset) => (m.HEAP32[(p + offset) >> 2] >>> 0) + 4294967296 * m.HEAP32[(p + offset + 4) >> 2];
        modes.push({
            camera: m.UTF8ToString(i32(0)),
            layout: i32(4) === 1 ? "planar" : "packed",
            width: i32(8),
            height: i32(12),
            rawBytes: u64(16),
            bmpBytes: u64(24),
        });
    }
    const largest = (key) => Math.max(...modes.map((mode) => mode[key]));
    const raw = m._malloc(largest("rawBytes"));
    const bmp = m._malloc(largest("bmpBytes"));
    if (raw === 0 || bmp === 0) throw new Error("not enough memory for the conversion buffers");
    return {m, modes, raw, bmp};
});

// The buffers' memory touched once, now, while no file waits: the first
// write to each page of a fresh module's memory costs a page fault (about
// 12 ms for these 27 MB in bench/web), which the first file chosen would
// otherwise pay.
modulePromise.then(({m, modes, raw, bmp}) => {
    m.HEAPU8.fill(0, raw, raw + Math.max(...modes.map((mode) => mode.rawBytes)));
    m.HEAPU8.fill(0, bmp, bmp + Math.max(...modes.map((mode) => mode.bmpBytes)));
}, () => {});

// A thumbnail kThumbnailWidth wide (or narrower): for each of its pixels
// the nearest pixel of the picture, top row first (the BMP's rows are
// stored top first), as RGBA for a canvas.  Its rows are taken as the
// picture's rows are made (take(rows) once the first rows of the BMP in
// memory are there).
function thumbnailOf(heap, bmp, mode) {
    const width = Math.min(kThumbnailWidth, mode.width);
    const height = Math.max(1, Math.round((mode.height * width) / mode.width));
    const rgba = new Uint8ClampedArray(width * height * 4);
    const columns = Array.from({length: width}, (_, tx) => Math.floor(((tx + 0.5) * mode.width) / width) * 3);
    let ty = 0;
    const take = (rows) => {
        for (; ty < height; ++ty) {
            const y = Math.floor(((ty + 0.5) * mode.height) / height);
            if (y >= rows) return;
            const row = bmp + 54 + y * mode.width * 3;
            for (let tx = 0; tx < width; ++tx) {
                const p = row + columns[tx];
                const q = (ty * width + tx) * 4;
                rgba[q] = heap[p + 2];
                rgba[q + 1] = heap[p + 1];
                rgba[q + 2] = heap[p];
                rgba[q + 3] = 255;
            }
        }
    };
    return {take, thumbnail: {width, height, rgba}};
}

async function convert({file, bytes, flags, thumbnail, crc, blob}) {
    const {m, modes, raw, bmp} = await modulePromise;
    const mode = modes.find((candidate) => candidate.rawBytes === file.size);
    if (mode === undefined) {
        // Chromium gives a file deleted before its size was first asked for
        // the size 0: a file truly empty reads (nothing), a deleted one fails.
        if (file.size === 0 && bytes === undefined) {
            try {
                await file.stream().getReader().read();
            } catch (error) {
                if (error.name !== "NotReadableError") return {ok: false, message: kChangedOnDisk};
            }
        }
        return {ok: false, unknownSize: true, size: file.size, modes};
    }
    const thumb = thumbnail ? thumbnailOf(m.HEAPU8, bmp, mode) : null;
    let read = 0, rows = 0;
    // The rows that the bytes read so far complete (-1: refused).
    const convertArrived = () => {
        if (rows >= 0) rows = m._raw2bmp_web_arrived_rows(raw, mode.rawBytes, flags, bmp, read, rows);
        if (thumb !== null && rows >= 0) thumb.take(rows);
    };
    if (bytes !== undefined) {
        // The file's bytes, read by the page where this worker could not.
        if (bytes.byteLength !== mode.rawBytes) return {ok: false, message: "the file changed while it was read"};
        m.HEAPU8.set(new Uint8Array(bytes), raw);
        read = bytes.byteLength;
        convertArrived();
    } else {
        // Read straight into the module's buffer, piece by piece as the
        // browser delivers them, and convert the rows each piece completes
        // while the browser fetches the next: reading the file is mostly
        // waiting.  WebKit lets a worker of a page opened from disk
        // (file://) read no Blob the page hands it (NotReadableError,
        // however small): the page is told, and sends the bytes instead.
        const reader = file.stream().getReader();
        try {
            for (;;) {
                const {done, value} = await reader.read();
                if (done) break;
                if (read + value.length > mode.rawBytes) {
                    return {ok: false, message: "the file grew while it was read"};
                }
                m.HEAPU8.set(value, raw + read);
                read += value.length;
                convertArrived();
            }
        } catch (error) {
            // Chromium's stream fails with a TypeError ("network error") and
            // Firefox's with an Error of its own for a file changed or deleted.
            if (error.name === "NotReadableError") return {ok: false, unreadable: true, message: error.message};
            return {ok: false, message: kChangedOnDisk};
        }
    }
    if (read !== mode.rawBytes) return {ok: false, message: "the file shrank while it was read"};
    if (rows !== mode.height) return {ok: false, message: "the converter refused the request"};
    // The BMP's one copy out of the module's memory, handed over (not
    // copied) to the page.  An ArrayBuffer, not a Blob: the engine counts
    // an ArrayBuffer's bytes and collects the ones the page has let go of
    // soon, while a Blob weighs nothing to it and stays in the browser
    // until a collection that a page with little else to do rarely has
    // (200 small files chosen left 420 MB of them in Chromium, which then
    // could not hold a ZIP of them).
    //
    // Asked for a Blob (the page does for a file it will likely save next:
    // the last one waiting, or one whose link was clicked), the worker makes
    // it here, the one copy out of the module's memory as well, so that the
    // page has it ready to save without a copy of its own.
    const view = m.HEAPU8.subarray(bmp, bmp + mode.bmpBytes);
    const reply = {ok: true, mode, flags, size: mode.bmpBytes, transfer: []};
    if (blob) {
        reply.bmp = new Blob([view], {type: "image/bmp"});
    } else {
        reply.bmp = view.slice().buffer;
        reply.transfer.push(reply.bmp);
    }
    if (thumb !== null) {
        reply.thumbnail = thumb.thumbnail;
        reply.transfer.push(thumb.thumbnail.rgba.buffer);
    }
    if (crc) reply.crc = m._raw2bmp_web_crc32(bmp, mode.bmpBytes, 0) >>> 0;
    return reply;
}

// Whatever the page's policy refuses here is told to the page, which logs
// it: nothing should ever be refused.
self.addEventListener("securitypolicyviolation", (event) => {
    self.postMessage({refused: `${event.violatedDirective} ${event.blockedURI}`});
});

self.onmessage = async (event) => {
    const {id} = event.data;
    let reply;
    try {
        reply = await convert(event.data);
    } catch (error) {
        reply = {ok: false, message: String(error && error.message ? error.message : error)};
    }
    const transfer = reply.transfer || [];
    delete reply.transfer;
    self.postMessage({id, ...reply}, transfer);
};
