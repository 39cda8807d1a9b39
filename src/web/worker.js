// The page's worker: converts one RAW file at a time with the library
// compiled to WebAssembly, off the page's main thread.  It follows the
// module's code (createRaw2bmp) in the same script.
//
// Memory is fixed when the module starts: one buffer for the largest BMP
// of the mode table, one for a piece of the RAW file on its way to the
// library's push decoder, and the decoder's storage, reused for every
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

// The BMP's rows are written by the library's push decoder as the file
// arrives; each piece the browser delivers is copied into the module's
// memory, kPieceBytes at a time, to be pushed.
const kPieceBytes = 1 << 20;

const modulePromise = startModule().then((m) => {
    // The mode table, each field through the module's own accessor.
    const modes = [], modeAt = [];
    for (let i = 0; i < m._raw2bmp_mode_count(); ++i) {
        const p = m._raw2bmp_mode_at(i);
        modeAt.push(p);
        modes.push({
            camera: m.UTF8ToString(m._raw2bmp_web_mode_camera(p)),
            layout: m._raw2bmp_web_mode_layout(p) === 1 ? "planar" : "packed",
            width: m._raw2bmp_web_mode_width(p),
            height: m._raw2bmp_web_mode_height(p),
            rawBytes: m._raw2bmp_web_mode_raw_bytes(p),
            bmpBytes: m._raw2bmp_web_mode_bmp_bytes(p),
        });
    }
    const bmpBytes = Math.max(...modes.map((mode) => mode.bmpBytes));
    const piece = m._malloc(kPieceBytes);
    const bmp = m._malloc(bmpBytes);
    const storageBytes = m._raw2bmp_decoder_bytes();
    const storage = m._malloc(storageBytes);
    // The decoder's pointer, then the rows it has made (4 bytes each).
    const out = m._malloc(8);
    if (piece === 0 || bmp === 0 || storage === 0 || out === 0) {
        throw new Error("not enough memory for the conversion buffers");
    }
    return {m, modes, modeAt, piece, bmp, bmpBytes, storage, storageBytes, decoderAt: out, rowsAt: out + 4};
});

// The buffers' memory touched once, now, while no file waits: the first
// write to each page of a fresh module's memory costs a page fault (about
// 12 ms for 27 MB in bench/web), which the first file chosen would
// otherwise pay.
modulePromise.then(({m, piece, bmp, bmpBytes}) => {
    m.HEAPU8.fill(0, piece, piece + kPieceBytes);
    m.HEAPU8.fill(0, bmp, bmp + bmpBytes);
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
    const {m, modes, modeAt, piece, bmp, storage, storageBytes, decoderAt, rowsAt} = await modulePromise;
    const index = modes.findIndex((candidate) => candidate.rawBytes === file.size);
    if (index < 0) {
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
    const mode = modes[index];
    // The decoder, on the rows of the BMP, whose header and trailer are
    // written now.
    const refused = (status) => `the converter refused: ${m.UTF8ToString(m._raw2bmp_status_text(status))}`;
    const started = m._raw2bmp_web_start_bmp(modeAt[index], flags, bmp, storage, storageBytes, decoderAt);
    if (started !== 0) return {ok: false, message: refused(started)};
    const decoder = m.HEAPU32[decoderAt >> 2];
    const thumb = thumbnail ? thumbnailOf(m.HEAPU8, bmp, mode) : null;
    let read = 0, rows = 0;
    // A piece of the file, in order, pushed to the decoder through the
    // module's buffer; the thumbnail takes the rows complete so far.
    const push = (bytesIn) => {
        for (let at = 0; at < bytesIn.length; at += kPieceBytes) {
            const part = bytesIn.subarray(at, at + kPieceBytes);
            m.HEAPU8.set(part, piece);
            const status = m._raw2bmp_decoder_push(decoder, piece, part.length, rowsAt);
            if (status !== 0) throw new Error(refused(status));
            rows = m.HEAP32[rowsAt >> 2];
        }
        read += bytesIn.length;
        if (thumb !== null) thumb.take(rows);
    };
    if (bytes !== undefined) {
        // The file's bytes, read by the page where this worker could not.
        if (bytes.byteLength !== mode.rawBytes) return {ok: false, message: "the file changed while it was read"};
        push(new Uint8Array(bytes));
    } else {
        // Piece by piece as the browser delivers them, each converted into
        // the rows it completes while the browser fetches the next: reading
        // the file is mostly waiting.  WebKit lets a worker of a page opened
        // from disk (file://) read no Blob the page hands it
        // (NotReadableError, however small): the page is told, and sends
        // the bytes instead.
        const reader = file.stream().getReader();
        for (;;) {
            let next;
            try {
                next = await reader.read();
            } catch (error) {
                // Chromium's stream fails with a TypeError ("network error")
                // and Firefox's with an Error of its own for a file changed
                // or deleted.
                if (error.name === "NotReadableError") return {ok: false, unreadable: true, message: error.message};
                return {ok: false, message: kChangedOnDisk};
            }
            if (next.done) break;
            if (read + next.value.length > mode.rawBytes) {
                return {ok: false, message: "the file grew while it was read"};
            }
            push(next.value);
        }
    }
    if (read !== mode.rawBytes) return {ok: false, message: "the file shrank while it was read"};
    if (rows !== mode.height) return {ok: false, message: "the converter left rows unmade"};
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
