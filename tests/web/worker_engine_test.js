// The page's own worker script (taken out of the built page) run by this
// Node's WebAssembly engine as a browser would run it, with the module it
// chooses: a planar and a packed RAW file converted, plainly and with
// interpolation, each BMP equal byte for byte to the raw2bmp command's.
//
//   node worker_engine_test.js PAGE.html RAW2BMP simd|scalar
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

const [pagePath, raw2bmp, expected] = process.argv.slice(2);
if (!pagePath || !raw2bmp || !["simd", "scalar"].includes(expected)) {
    console.error("usage: node worker_engine_test.js PAGE.html RAW2BMP simd|scalar");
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

async function main() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-worker-"));
    try {
        const inputs = [
            {name: "PLANAR.RAW", bytes: randomBytes(1024 * 768 * 3 / 2, 11)},
            {name: "PACKED.RAW", bytes: randomBytes(4768 * 1728, 12)},
        ];
        const worker = startWorker(workerSource(pagePath));
        for (const input of inputs) {
            const rawPath = path.join(work, input.name);
            fs.writeFileSync(rawPath, input.bytes);
            const file = new File([input.bytes], input.name);
            for (const [flags, flag] of [[0, ""], [1, "-i"]]) {
                const bmpName = `${input.name}${flag}.bmp`;
                const args = flag ? [flag, input.name, bmpName] : [input.name, bmpName];
                const run = childProcess.spawnSync(path.resolve(raw2bmp), args, {cwd: work});
                assert.equal(run.status, 0, `raw2bmp ${args.join(" ")}: ${run.stdout}`);
                const reply = await worker.ask({file, flags});
                assert.equal(reply.ok, true, `${input.name} ${flag}: ${reply.message}`);
                const got = Buffer.from(reply.bmp);
                assert.ok(got.equals(fs.readFileSync(path.join(work, bmpName))), `${input.name} ${flag}: the BMP differs`);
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
