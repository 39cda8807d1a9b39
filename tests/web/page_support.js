// What the page's tests share: RAW files of pseudo-random bytes, the ZIP
// the page saves as an independent reader (Python's zipfile) sees it, the
// checks of what the page lists and saves for the files of writeInputs,
// and a test's run in a browser of puppeteer's.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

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

// The inputs of the page's tests, written into WORK with modification
// times that the ZIP must carry (odd seconds: the DOS fields hold 2-second
// steps, the extended field every second): a planar, a packed and a
// wrong-size RAW file, the first two with what the raw2bmp command writes
// for them, plainly and with -i (input.plain, input.interpolated).
function writeInputs(work, raw2bmp) {
    const inputs = [
        {name: "YRGB0001.RAW", bytes: randomBytes(1024 * 768 * 3 / 2, 1), mtime: Date.UTC(2008, 6, 14, 10, 23, 47)},
        {name: "YRGB0002.RAW", bytes: randomBytes(4768 * 1728, 2), mtime: Date.UTC(2009, 0, 2, 23, 59, 59)},
        {name: "YRGB0003.RAW", bytes: randomBytes(1000, 3), mtime: Date.UTC(2010, 11, 31, 12, 0, 1)},
    ];
    for (const input of inputs) {
        input.path = path.join(work, input.name);
        fs.writeFileSync(input.path, input.bytes);
        fs.utimesSync(input.path, input.mtime / 1000, input.mtime / 1000);
    }
    // The command reads a name that starts with "/" as an option: it runs
    // in the files' folder, on their bare names.
    for (const input of inputs.slice(0, 2)) {
        input.bmpName = input.name.replace(/\.RAW$/, ".bmp");
        for (const flag of ["", "-i"]) {
            const out = `${input.name}${flag}.bmp`;
            const args = flag ? [flag, input.name, out] : [input.name, out];
            const run = childProcess.spawnSync(path.resolve(raw2bmp), args, {cwd: work});
            assert.equal(run.status, 0, `raw2bmp ${args.join(" ")}: ${run.stdout}`);
            input[flag ? "interpolated" : "plain"] = fs.readFileSync(path.join(work, out));
        }
    }
    return inputs;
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

async function waitFor(what, ms, test) {
    for (let waited = 0; waited < ms; waited += 50) {
        const got = await test();
        if (got) return got;
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`timed out: ${what}`);
}

// Chromium's downloads into the folder downloads, each saved under its id
// so that two of one name stay apart: begun() counts those begun, and
// next(start, ms) runs start() and gives the next download to complete
// after it, {name (the suggested one), path}.
async function chromiumDownloads(browser, downloads) {
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", {behavior: "allowAndName", downloadPath: downloads,
                                                   eventsEnabled: true});
    const names = new Map(), finished = new Map();
    cdp.on("Browser.downloadWillBegin", (e) => names.set(e.guid, e.suggestedFilename));
    cdp.on("Browser.downloadProgress", (e) => {
        if (e.state === "completed" || e.state === "canceled") finished.set(e.guid, e.state);
    });
    return {
        begun: () => names.size,
        async next(start, ms = 60000) {
            const seen = new Set(finished.keys());
            await start();
            return waitFor("a download", ms, () => {
                for (const [guid, state] of finished) {
                    if (seen.has(guid)) continue;
                    assert.equal(state, "completed", `download ${names.get(guid)}`);
                    return {name: names.get(guid), path: path.join(downloads, guid)};
                }
                return null;
            });
        },
        close: () => cdp.detach(),
    };
}

// A page of headless Chromium, its downloads (into a folder of work) and
// its complaints: console errors, uncaught errors, the worker's errors and
// anything the policy refused.
async function openTab(browser, url, label, work, beforeScripts) {
    const downloads = path.join(work, `downloads-${label}`);
    fs.mkdirSync(downloads);
    const saved = await chromiumDownloads(browser, downloads);
    const page = await browser.newPage();
    const problems = [];
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(message.text());
    });
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("workercreated", (worker) => worker.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warn") problems.push(`worker: ${message.text()}`);
    }));
    await page.evaluateOnNewDocument(() => {
        window.refused = [];
        document.addEventListener("securitypolicyviolation",
                                  (e) => window.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    if (beforeScripts) await page.evaluateOnNewDocument(beforeScripts);
    await page.goto(url, {waitUntil: "load"});

    return {
        page,
        downloadsBegun: () => saved.begun(),
        // The next download to complete: its suggested name and where it is.
        nextDownload: (start, ms) => saved.next(start, ms),
        // Every file of count converted (or refused); the first error on
        // the page ends the wait.
        async ready(count, ms) {
            await waitFor(`${count} files converted`, ms, () => {
                assert.deepEqual(problems, [], `${label}: errors on the page`);
                return page.evaluate(
                    (n) => document.querySelectorAll("#files li.ready, #files li.rejected").length === n, count);
            });
        },
        async close() {
            assert.deepEqual(await page.evaluate(() => window.refused), [], `${label}: refused by the policy`);
            assert.deepEqual(problems, [], `${label}: errors on the page`);
            await page.close();
            await saved.close();
            fs.rmSync(downloads, {recursive: true, force: true});
        },
    };
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// The page's list of files as a user sees it, run in the page: each
// entry's text, whether it is converted, the names its links save under,
// and its thumbnail's size (null: none).
function listedFiles() {
    return [...document.querySelectorAll("#files li")].map((li) => ({
        text: li.textContent,
        ready: li.classList.contains("ready"),
        links: [...li.querySelectorAll("a[download]")].map((a) => a.getAttribute("download")),
        thumbnail: li.querySelector("canvas") ? [li.querySelector("canvas").width,
                                                 li.querySelector("canvas").height] : null,
    }));
}

// The wrong-size file of writeInputs as listedFiles gives it: named, with
// its size and every size the page takes, and no link.
function checkWrongSize(wrong) {
    assert.equal(wrong.ready, false);
    assert.deepEqual(wrong.links, []);
    assert.match(wrong.text, /YRGB0003\.RAW is 1,000 bytes/);
    for (const size of ["9,107,904", "8,099,712", "5,971,968", "2,880,000", "1,179,648", "8,239,104"])
        assert.ok(wrong.text.includes(`${size} bytes`), `accepted size ${size} in: ${wrong.text}`);
}

// A BMP saved through an input's link ({name, bytes}) against the
// command's, with or without -i.
function checkSavedBmp(got, input, interpolated, label) {
    assert.equal(got.name, input.bmpName);
    const want = interpolated ? input.interpolated : input.plain;
    assert.ok(got.bytes.equals(want), `${label}: ${got.name}${interpolated ? " -i" : ""} differs`);
}

// The ZIP saved ({name, bytes}, kept at zipPath) with "Interpolate
// colours" on after the files of writeInputs were chosen: the planar and
// the packed file's pictures, the command's with -i, each dated as its RAW.
function checkPicturesZip(zip, zipPath, inputs) {
    assert.equal(zip.name, "raw2bmp-pictures.zip");
    fs.writeFileSync(zipPath, zip.bytes);
    const entries = readZip(zipPath);
    assert.deepEqual(entries.map((e) => e.name), inputs.slice(0, 2).map((i) => i.bmpName));
    for (let i = 0; i < 2; ++i) {
        assert.equal(entries[i].sha256, sha256(inputs[i].interpolated), entries[i].name);
        assert.deepEqual(entries[i].dos, dosFields(inputs[i].mtime), entries[i].name);
        assert.equal(entries[i].stamp, inputs[i].mtime / 1000, entries[i].name);
    }
}

// The pictures of "Save as" JPEG and PNG, checked by real readers
// (check_pictures.py: Pillow, ffmpeg, exiftool) against their RAW files and
// the command's BMPs, their dates read in the zone the browser runs in
// (TZ): each [format, file, input, interpolated, quality].
function checkPictureFiles(work, pictures) {
    const pictureArguments = pictures.map(([format, file, input, interpolated, quality]) => {
        let bmp = "";
        if (format === "png") {
            bmp = path.join(work, `${input.name}${interpolated ? "-i" : ""}.bmp`);
        }
        return [format, file, input.path, bmp, quality || "", input.mtime / 1000].join(":");
    });
    const script = path.join(__dirname, "check_pictures.py");
    const run = childProcess.spawnSync("/usr/bin/python3", [script, process.env.TZ || "UTC", ...pictureArguments],
                                       {encoding: "utf8"});
    assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
}

// Run in the page: a control set as a user sets it, a change event after.
function setControl(id, value) {
    const control = document.getElementById(id);
    if (control.type === "checkbox") control.checked = value;
    else control.value = value;
    control.dispatchEvent(new Event("change"));
}

// "Save as" in a browser, after the BMP checks, with the inputs of
// writeInputs chosen (the two pictures first): each link saved as JPEG at
// quality 100, then the first at 60 (a kept JPEG of another quality must
// not do), then as PNG with and without "Interpolate colours", each named
// .jpg or .png; then the ZIP as PNG and as JPEG, its entries so named,
// dated as their RAW files and checked as the links' pictures.  set(id,
// value) runs setControl in the page, save(css) clicks a link or button and gives the save {name,
// bytes}.  The page is left with BMP chosen again.
async function checkSaveAs({work, label, inputs, set, save}) {
    const saved = [];
    const keep = (got, name, format, input, interpolated, quality) => {
        assert.equal(got.name, name, label);
        const file = path.join(work, `${label}-${saved.length}-${name}`);
        fs.writeFileSync(file, got.bytes);
        saved.push([format, file, input, interpolated, quality]);
    };
    const link = (i) => `#files li:nth-child(${i + 1}) a[download]`;
    const stem = (input) => input.name.replace(/\.RAW$/, "");
    await set("format", "jpeg");
    await set("quality", "100");
    for (let i = 0; i < 2; ++i) {
        keep(await save(link(i)), `${stem(inputs[i])}.jpg`, "jpeg", inputs[i], false, 100);
    }
    await set("quality", "60");
    keep(await save(link(0)), `${stem(inputs[0])}.jpg`, "jpeg", inputs[0], false, 60);
    await set("format", "png");
    for (const interpolated of [false, true]) {
        await set("interpolate", interpolated);
        for (let i = 0; i < 2; ++i) {
            keep(await save(link(i)), `${stem(inputs[i])}.png`, "png", inputs[i], interpolated);
        }
    }
    for (const [format, extension, quality] of [["png", ".png"], ["jpeg", ".jpg", 100]]) {
        await set("format", format);
        if (quality) await set("quality", String(quality));
        const zip = await save("#save-zip");
        assert.equal(zip.name, "raw2bmp-pictures.zip");
        const zipPath = path.join(work, `${label}-pictures${extension}.zip`);
        fs.writeFileSync(zipPath, zip.bytes);
        const entries = readZip(zipPath);
        assert.deepEqual(entries.map((e) => e.name), inputs.slice(0, 2).map((i) => stem(i) + extension));
        const folder = `${zipPath}.d`;
        const run = childProcess.spawnSync("/usr/bin/python3", ["-m", "zipfile", "-e", zipPath, folder]);
        assert.equal(run.status, 0, String(run.stderr));
        entries.forEach((e, i) => {
            assert.deepEqual(e.dos, dosFields(inputs[i].mtime), e.name);
            assert.equal(e.stamp, inputs[i].mtime / 1000, e.name);
            saved.push([format, path.join(folder, e.name), inputs[i], true, quality]);
        });
    }
    checkPictureFiles(work, saved);
    await set("format", "bmp");
}

// A page test run in a browser of puppeteer's: checks(browser, server)
// once page is served (by serve, servePage unless given) and launch() has
// started the browser; then the browser and the server are closed and the
// test's folder work removed, however the checks end.  A failure is
// printed and ends the process with status 1.
function runInBrowser({work, page, serve = servePage, launch, checks}) {
    const run = async () => {
        const server = await serve(page);
        const browser = await launch();
        try {
            await checks(browser, server);
        } finally {
            await browser.close();
            server.close();
            fs.rmSync(work, {recursive: true, force: true});
        }
    };
    run().catch((error) => {
        console.error(error);
        process.exit(1);
    });
}

module.exports = {checkPictureFiles, checkPicturesZip, checkSaveAs, checkSavedBmp, checkWrongSize, chromiumArgs,
                  chromiumDownloads, dosFields, listedFiles, openTab, randomBytes, readZip, runInBrowser, servePage,
                  setControl, sha256, waitFor, writeInputs};
