// The page's own worker script (taken out of the built page) run by this
// Node's WebAssembly engine as a browser would run it, with the module it
// chooses: a planar and a packed RAW file converted, plainly and with
// interpolation, each BMP equal byte for byte to the raw2bmp command's, and
// its thumbnail (taken as the rows are made, while the file arrives) the
// nearest pixels of that BMP; and each file as JPEG (at quality 100 and
// 50) and PNG (plainly and with interpolation), checked by real readers
// (check_pictures.py: Pillow, ffmpeg, exiftool) against the RAW and the
// command's BMP, their dates the RAW's modification time in the zone this
// Node runs in (TZ); a quality or a format the worker does not make is
// refused.  Given raw2bmp-card (a native build's, with the codecs), each
// JPEG and PNG is also put where the card tool would write it, dated as
// its RAW: the card tool must count it as its own picture, already there
// (the same record, the same settings), and name the other quality as
// not its settings.
//
//   node worker_engine_test.js PAGE.html RAW2BMP simd|scalar [RAW2BMP-CARD]
//
// "simd" expects the engine to take the SIMD module; "scalar" expects an
// engine without WebAssembly SIMD (this test's CTest entry runs Node on an
// emulated Core 2, a CPU without SSE4.1, on which V8 has no WebAssembly
// SIMD) and the page to fall back to the module built without it.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const vm = require("node:vm");
const {randomBytes} = require("./page_support.js");

const [pagePath, raw2bmp, expected, cardTool] = process.argv.slice(2);
if (!pagePath || !raw2bmp || !["simd", "scalar"].includes(expected)) {
    console.error("usage: node worker_engine_test.js PAGE.html RAW2BMP simd|scalar [RAW2BMP-CARD]");
    process.exit(2);
}

// The worker's source, exactly as the page hands it to new Worker().
function workerSource(page) {
    const html = fs.readFileSync(page, "utf8");
    const match = /<script type="text\/plain" id="worker-source">([\s\S]*?)<\/script>/.exec(html);
    assert.ok(match, "the page holds its worker's source");
    return match[1];
}

// A worker's global scope as far as the script uses it: self, its
// messages, importScripts (which tells the module's loader it is in a
// worker), and the platform's Blob, File, atob and console.
function startWorker(source) {
    const replies = [];
    const waiting = new Map();
    const chosen = [];
    const scope = {Blob, File, atob, console, setTimeout, clearTimeout, importScripts() {},
                   location: {href: "blob:null/worker"}};
    scope.postMessage = (message) => {
        const resolve = waiting.get(message.id);
        if (resolve) {
            waiting.delete(message.id);
            resolve(message);
        } else {
            replies.push(message);
        }
    };
    scope.addEventListener = () => {};
    vm.createContext(scope);
    scope.self = vm.runInContext("globalThis", scope);
    // Which module the worker starts: each factory counted when it is called.
    for (const [name, label] of [["createRaw2bmp", "simd"], ["createRaw2bmpScalar", "scalar"]]) {
        let factory;
        Object.defineProperty(scope.self, name, {
            set(f) { factory = f; },
            get() { return (...args) => { chosen.push(label); return factory(...args); }; },
        });
    }
    vm.runInContext(source, scope, {filename: "worker.js"});
    let nextId = 1;
    const ask = (message) => new Promise((resolve) => {
        const id = nextId++;
        waiting.set(id, resolve);
        scope.self.onmessage({data: {id, ...message}});
    });
    return {ask, chosen, replies};
}

// A stream of bytes in pieces of size bytes (the last one shorter).
function piecesOf(bytes, size) {
    let at = 0;
    return new ReadableStream({
        pull(controller) {
            if (at >= bytes.length) {
                controller.close();
                return;
            }
            controller.enqueue(bytes.slice(at, at + size));
            at += size;
        },
    });
}

// The card tool run on a card of input's RAW alone into a target that
// holds the worker's picture under the name and date the card tool gives
// it: it is counted as already there, with the page's settings, and as
// made with other settings with another JPEG quality.
function cardCounts(work, input, format, flags, quality, bytes) {
    const what = `${input.name} ${format} ${flags} ${quality}`;
    const card = path.join(work, "card"), target = path.join(work, `target-${what.replace(/ /g, "-")}`);
    fs.rmSync(card, {recursive: true, force: true});
    fs.mkdirSync(card);
    fs.writeFileSync(path.join(card, input.name), input.bytes);
    fs.mkdirSync(target);
    const picture = path.join(target, input.name.replace(/\.RAW$/, format === "jpeg" ? ".jpg" : ".png"));
    fs.writeFileSync(picture, bytes);
    for (const file of [path.join(card, input.name), picture]) fs.utimesSync(file, input.mtime / 1000, input.mtime / 1000);
    const options = format === "jpeg" ? ["-f", "jpeg", "-q", String(quality)] : ["-f", "png", ...(flags ? ["-i"] : [])];
    const run = (args) => childProcess.spawnSync(path.resolve(cardTool), [...args, card, target], {encoding: "utf8"});
    const same = run(options);
    assert.equal(same.status, 0, `${what}: ${same.stdout}${same.stderr}`);
    assert.match(same.stdout, /0 converted, 1 already there, 0 failed/, what);
    if (format === "jpeg") {
        const other = run(["-f", "jpeg", "-q", String(quality === 100 ? 99 : 100)]);
        assert.equal(other.status, 1, what);
        assert.match(other.stdout, new RegExp(`made as jpeg q${quality}, not jpeg q`), what);
    }
}

// The worker's thumbnail of a BMP file: 160 wide (or narrower), each pixel
// the one nearest its centre in the picture, RGBA.
function thumbnailOf(bmp) {
    const width = bmp.readInt32LE(18), height = -bmp.readInt32LE(22);
    const tw = Math.min(160, width), th = Math.max(1, Math.round((height * tw) / width));
    const rgba = Buffer.alloc(tw * th * 4);
    for (let ty = 0; ty < th; ++ty) {
        const y = Math.floor(((ty + 0.5) * height) / th);
        for (let tx = 0; tx < tw; ++tx) {
            const p = 54 + (y * width + Math.floor(((tx + 0.5) * width) / tw)) * 3;
            rgba.set([bmp[p + 2], bmp[p + 1], bmp[p], 255], (ty * tw + tx) * 4);
        }
    }
    return {width: tw, height: th, rgba};
}

async function main() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-worker-"));
    try {
        const inputs = [
            {name: "PLANAR.RAW", bytes: randomBytes(1024 * 768 * 3 / 2, 11), mtime: Date.UTC(2009, 5, 14, 22, 0, 9)},
            {name: "PACKED.RAW", bytes: randomBytes(4768 * 1728, 12), mtime: Date.UTC(2008, 11, 31, 20, 30, 1)},
        ];
        const worker = startWorker(workerSource(pagePath));
        for (const input of inputs) {
            const rawPath = path.join(work, input.name);
            fs.writeFileSync(rawPath, input.bytes);
            // Node's File gives its bytes in one piece; a browser's in many
            // (Chromium's of 64 KiB), and the worker converts the rows
            // each one completes and takes them into the thumbnail.
            const file = {name: input.name, size: input.bytes.length, lastModified: input.mtime,
                          stream: () => piecesOf(input.bytes, 65536)};
            for (const [flags, flag] of [[0, ""], [1, "-i"]]) {
                const bmpName = `${input.name}${flag}.bmp`;
                const args = flag ? [flag, input.name, bmpName] : [input.name, bmpName];
                const run = childProcess.spawnSync(path.resolve(raw2bmp), args, {cwd: work});
                assert.equal(run.status, 0, `raw2bmp ${args.join(" ")}: ${run.stdout}`);
                const reply = await worker.ask({file, flags, thumbnail: true});
                assert.equal(reply.ok, true, `${input.name} ${flag}: ${reply.message}`);
                const got = Buffer.from(reply.picture);
                const want = fs.readFileSync(path.join(work, bmpName));
                assert.ok(got.equals(want), `${input.name} ${flag}: the BMP differs`);
                const thumb = thumbnailOf(want);
                assert.deepEqual([reply.thumbnail.width, reply.thumbnail.height], [thumb.width, thumb.height]);
                assert.ok(Buffer.from(reply.thumbnail.rgba.buffer).equals(thumb.rgba),
                          `${input.name} ${flag}: the thumbnail differs`);
            }
            // A page built without the codecs makes BMP alone.
            if (!/<option value="jpeg">/.test(fs.readFileSync(pagePath, "utf8"))) continue;
            const checked = [];
            for (const [format, flags, quality] of [["jpeg", 1, 100], ["jpeg", 0, 50], ["png", 0], ["png", 1]]) {
                const reply = await worker.ask({file, flags, format, quality, thumbnail: true});
                const what = `${input.name} ${format} ${flags} ${quality}`;
                assert.equal(reply.ok, true, `${what}: ${reply.message}`);
                const bytes = Buffer.from(reply.picture);
                assert.equal(reply.size, bytes.length, what);
                assert.equal(reply.thumbnail.width, 160, what);
                const saved = path.join(work, `${input.name}-${format}-${flags}-${quality}`);
                fs.writeFileSync(saved, bytes);
                const bmp = format === "png" ? path.join(work, `${input.name}${flags ? "-i" : ""}.bmp`) : "";
                checked.push([format, saved, rawPath, bmp, quality || "", input.mtime / 1000].join(":"));
                if (cardTool) cardCounts(work, input, format, flags, quality, bytes);
            }
            const check = childProcess.spawnSync("/usr/bin/python3", [path.join(__dirname, "check_pictures.py"),
                                                                      process.env.TZ || "UTC", ...checked],
                                                 {encoding: "utf8"});
            assert.equal(check.status, 0, `${input.name}: ${check.stdout}${check.stderr}`);
            for (const [asked, said] of [[{format: "jpeg", quality: 0}, /quality is a whole number from 1 to 100/],
                                         [{format: "jpeg", quality: 101}, /not 101/],
                                         [{format: "tiff"}, /cannot make TIFF/]]) {
                const reply = await worker.ask({file, flags: 0, ...asked});
                assert.equal(reply.ok, false, JSON.stringify(asked));
                assert.match(reply.message, said);
            }
        }
        // The first module asked for decides: the scalar one only where the
        // engine refuses SIMD (its validation of a SIMD module fails).
        assert.deepEqual(worker.chosen, [expected], `modules started: ${worker.chosen.join(", ")}`);
        assert.deepEqual(worker.replies.filter((r) => r.refused !== undefined), []);
        console.log(`ok - the ${expected} module converts exactly`);
    } finally {
        fs.rmSync(work, {recursive: true, force: true});
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
