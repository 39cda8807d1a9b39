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
// Messages in: {id, file, flags, format, quality, thumbnail, crc, blob},
// and bytes too (the file's, an ArrayBuffer) where the worker could not
// read the file itself ({ok: false, unreadable: true}).  format is "bmp"
// (as when none is given), "jpeg" (at quality) or "png", where the module
// has their encoders (formats, in the mode table's message).  Messages out:
// {id, ok: true, mode, flags, format, quality, picture, size}: the picture
// (an ArrayBuffer, or a Blob when asked), made with flags, with a small
// RGBA picture (thumbnail) and the picture's CRC-32 for a ZIP entry (crc)
// when asked; or {id, ok: false, message}.
//
// A JPEG is made from the camera's own planes (raw2bmp_to_planes on the
// whole file), a PNG from the BMP's rows, both by src/pictures as
// raw2bmp-card makes them, with its EXIF dates (the RAW's lastModified in
// local time) and its record.  The JPEG's RAW and planes share the BMP's
// buffer (2 x 9.1 MB for 2848 x 2132, the BMP's 18.2 MB), and every picture
// but a BMP is made in the one buffer worker_pictures.cpp reserves.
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
    // The formats beyond BMP (1 JPEG, 2 PNG) and their one picture state.
    const formats = m._raw2bmp_web_formats ? m._raw2bmp_web_formats() : 0;
    const picture = formats !== 0 ? m._raw2bmp_web_picture_new() : -1;
    if (piece === 0 || bmp === 0 || storage === 0 || out === 0 || picture === 0) {
        throw new Error("not enough memory for the conversion buffers");
    }
    return {m, modes, modeAt, piece, bmp, bmpBytes, storage, storageBytes, decoderAt: out, rowsAt: out + 4, formats,
            picture};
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

// The thumbnail of a JPEG's planes (Y at planes, then Cb and Cr, each
// mode.chromaWidth wide): for each of its pixels the nearest samples,
// turned into RGB by JFIF's full-range equations, as a JPEG viewer shows
// them (it is the JPEG's picture, not the BMP's).
function planesThumbnailOf(heap, planes, mode) {
    const width = Math.min(kThumbnailWidth, mode.width);
    const height = Math.max(1, Math.round((mode.height * width) / mode.width));
    const rgba = new Uint8ClampedArray(width * height * 4);
    const chromaWidth = mode.width / 2, chromaRows = mode.layout === "planar" ? 2 : 1;
    const cb = planes + mode.width * mode.height, cr = cb + chromaWidth * (mode.height / chromaRows);
    for (let ty = 0; ty < height; ++ty) {
        const y = Math.floor(((ty + 0.5) * mode.height) / height);
        for (let tx = 0; tx < width; ++tx) {
            const x = Math.floor(((tx + 0.5) * mode.width) / width);
            const luma = heap[planes + y * mode.width + x];
            const c = Math.floor(y / chromaRows) * chromaWidth + (x >> 1);
            const u = heap[cb + c] - 128, v = heap[cr + c] - 128;
            const q = (ty * width + tx) * 4;
            rgba[q] = luma + 1.402 * v;
            rgba[q + 1] = luma - 0.344136 * u - 0.714136 * v;
            rgba[q + 2] = luma + 1.772 * u;
            rgba[q + 3] = 255;
        }
    }
    return {width, height, rgba};
}

const kFormatBits = {jpeg: 1, png: 2};
const kFormatTypes = {bmp: "image/bmp", jpeg: "image/jpeg", png: "image/png"};

async function convert({file, bytes, flags, format = "bmp", quality = 92, thumbnail, crc, blob}) {
    const {m, modes, modeAt, piece, bmp, storage, storageBytes, decoderAt, rowsAt, formats, picture} =
        await modulePromise;
    if (format !== "bmp" && !(formats & (kFormatBits[format] || 0))) {
        return {ok: false, message: `this page cannot make ${String(format).toUpperCase()} pictures`};
    }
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
    const refused = (status) => `the converter refused: ${m.UTF8ToString(m._raw2bmp_status_text(status))}`;
    const jpeg = format === "jpeg";
    if (jpeg && !(Number.isInteger(quality) && quality >= 1 && quality <= 100)) {
        return {ok: false, message: `JPEG's quality is a whole number from 1 to 100, not ${quality}`};
    }
    if (format !== "bmp") m._raw2bmp_web_raw_start(picture);
    // For BMP and PNG the decoder, on the rows of the BMP, whose header and
    // trailer are written now; for JPEG the file itself is gathered in the
    // BMP's buffer, its planes made after it there once it is whole.
    let decoder = 0;
    if (!jpeg) {
        const started = m._raw2bmp_web_start_bmp(modeAt[index], flags, bmp, storage, storageBytes, decoderAt);
        if (started !== 0) return {ok: false, message: refused(started)};
        decoder = m.HEAPU32[decoderAt >> 2];
    }
    const thumb = thumbnail && !jpeg ? thumbnailOf(m.HEAPU8, bmp, mode) : null;
    let read = 0, rows = 0;
    // A piece of the file, in order, pushed to the decoder through the
    // module's buffer (the thumbnail takes the rows complete so far), or
    // put in place for the JPEG; digested for the record of a JPEG or PNG.
    const push = (bytesIn) => {
        if (jpeg) {
            m.HEAPU8.set(bytesIn, bmp + read);
            m._raw2bmp_web_raw_add(picture, bmp + read, bytesIn.length);
            read += bytesIn.length;
            return;
        }
        for (let at = 0; at < bytesIn.length; at += kPieceBytes) {
            const part = bytesIn.subarray(at, at + kPieceBytes);
            m.HEAPU8.set(part, piece);
            if (format !== "bmp") m._raw2bmp_web_raw_add(picture, piece, part.length);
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
    if (!jpeg && rows !== mode.height) return {ok: false, message: "the converter left rows unmade"};
    // The picture's bytes in the module's memory.
    let at = bmp, size = mode.bmpBytes, thumbnailMade = thumb !== null ? thumb.thumbnail : null;
    if (format !== "bmp") {
        const modified = Math.floor(file.lastModified / 1000);
        const planes = bmp + mode.rawBytes;
        const failed = jpeg ? m._raw2bmp_web_jpeg(picture, modeAt[index], bmp, planes, quality, modified)
                            : m._raw2bmp_web_png(picture, modeAt[index], bmp + 54, flags, modified);
        if (failed !== 0) return {ok: false, message: m.UTF8ToString(m._raw2bmp_web_picture_error(picture))};
        at = m._raw2bmp_web_picture_bytes(picture);
        size = m._raw2bmp_web_picture_size(picture);
        if (jpeg && thumbnail) thumbnailMade = planesThumbnailOf(m.HEAPU8, planes, mode);
    }
    // The picture's one copy out of the module's memory, handed over (not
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
    const view = m.HEAPU8.subarray(at, at + size);
    const reply = {ok: true, mode, flags, format, quality: jpeg ? quality : undefined, size, transfer: []};
    if (blob) {
        reply.picture = new Blob([view], {type: kFormatTypes[format]});
    } else {
        reply.picture = view.slice().buffer;
        reply.transfer.push(reply.picture);
    }
    if (thumbnailMade !== null) {
        reply.thumbnail = thumbnailMade;
        reply.transfer.push(thumbnailMade.rgba.buffer);
    }
    if (crc) reply.crc = m._raw2bmp_web_crc32(at, size, 0) >>> 0;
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
