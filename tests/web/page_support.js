// What the page's tests share: RAW files of pseudo-random bytes, and the
// ZIP the page saves as an independent reader (Python's zipfile) sees it.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");

// Deterministic pseudo-random bytes (xorshift32): any bytes make a valid
// RAW file, and random ones reach every sample value and edge.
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

// The ZIP as Python's zipfile reads it: per entry its name, its DOS date
// and time, the extended timestamp's modification time, and its data's
// SHA-256 (read through zipfile, which checks the CRC-32).
function readZip(zipPath) {
    const script = String.raw`
import hashlib, json, struct, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        extra, stamp = info.extra, None
        while len(extra) >= 4:
            tag, size = struct.unpack("<HH", extra[:4])
            if tag == 0x5455 and extra[4] & 1:
                stamp = struct.unpack("<I", extra[5:9])[0]
            extra = extra[4 + size:]
        out.append({"name": info.filename, "dos": list(info.date_time), "stamp": stamp,
                    "sha256": hashlib.sha256(z.read(info)).hexdigest(), "method": info.compress_type})
print(json.dumps(out))
`;
    const run = childProcess.spawnSync("/usr/bin/python3", ["-c", script, zipPath], {encoding: "utf8"});
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
}

// The DOS fields of a moment: local time, seconds rounded down to even.
function dosFields(ms) {
    const d = new Date(ms);
    return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(),
            d.getSeconds() - (d.getSeconds() % 2)];
}

// The page served over http on a port of this machine's own, as any web
// server would serve it: resolves to {url, close}.
async function servePage(page) {
    const server = http.createServer((request, response) => {
        if (request.url !== "/" && request.url !== "/index.html") {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
        fs.createReadStream(page).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close()};
}

// Headless Chromium's switches for these tests.
function chromiumArgs() {
    const args = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                  "--disable-dev-shm-usage"];  // a container's /dev/shm may be too small for it
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");  // Chromium refuses root otherwise
    return args;
}

module.exports = {chromiumArgs, dosFields, randomBytes, readZip, servePage};
