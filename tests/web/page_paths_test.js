// The page's other ways in and out, in a real browser (headless Chromium
// through puppeteer-core):
//   - files and a card's folder dropped from disk onto the drop zone (the
//     DevTools protocol's drag events, which hand the page the files as the
//     system's drag and drop does), over http and opened from disk, and
//     once more without getAsFileSystemHandle (the Entries API alone, as
//     Firefox and Safari have it): every file found with its folder's path,
//     every BMP equal to the raw2bmp command's output, the paths and dates
//     kept in the ZIP;
//   - a ZIP over 1 GB, which the page streams into a file the user picks:
//     the picker's answer stood in for by a file in the origin-private file
//     system, the finished archive read back by Python's zipfile (every
//     entry, its CRC-32, its data against the command's, its dates); the
//     picker cancelled gives no ZIP and no message; a disk that fills up
//     part-way gives a message, and the chosen file keeps nothing of it;
//   - the same ZIP where the browser has no picker (Firefox, Safari): the
//     page says how many files to choose at a time, and that many fit in
//     1 GB while one more does not.
//
//   node page_paths_test.js PAGE.html RAW2BMP [CHROMIUM]
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const {chromiumArgs, dosFields, openTab, randomBytes, readZip, runInBrowser, sha256, waitFor} =
    require("./page_support.js");

const [pagePath, raw2bmp, chromium = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pagePath || !raw2bmp) {
    console.error("usage: node page_paths_test.js PAGE.html RAW2BMP [CHROMIUM]");
    process.exit(2);
}

const kGiB = 1024 * 1024 * 1024;  // the page's limit for a ZIP built in memory

const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-page-paths-"));

// A RAW file written with its modification time (odd seconds: the DOS
// fields hold 2-second steps, the extended field every second), and what
// the command makes of it with -i ("Interpolate colours", as the page
// starts).
function rawFile(relative, bytes, mtime) {
    const to = path.join(work, relative);
    fs.mkdirSync(path.dirname(to), {recursive: true});
    fs.writeFileSync(to, bytes);
    fs.utimesSync(to, mtime / 1000, mtime / 1000);
    const bmp = to + ".bmp";
    // Relative names: the command takes a name starting with "/" for an option.
    const run = childProcess.spawnSync(path.resolve(raw2bmp), ["-i", path.basename(to), path.basename(bmp)],
                                       {cwd: path.dirname(to)});
    assert.equal(run.status, 0, `raw2bmp ${to}: ${run.stdout}`);
    const out = fs.readFileSync(bmp);
    fs.rmSync(bmp);
    return {path: to, mtime, bmpSha: sha256(out), bmpBytes: out.length};
}

// Dropped: a card's folder (a planar and a packed file, each in a folder
// of its own) and a file beside it.
const drop = {
    folder: path.join(work, "drop/card"),
    files: [
        {name: "card/DCIM/100KODAK/YRGB0001.RAW", bytes: randomBytes(1024 * 768 * 3 / 2, 11),
         mtime: Date.UTC(2008, 6, 14, 10, 23, 47)},
        {name: "card/DCIM/101KODAK/YRGB0002.RAW", bytes: randomBytes(4768 * 1728, 12),
         mtime: Date.UTC(2009, 0, 2, 23, 59, 59)},
        {name: "YRGB0003.RAW", bytes: randomBytes(1024 * 768 * 3 / 2, 13), mtime: Date.UTC(2010, 11, 31, 12, 0, 1)},
    ],
};
for (const f of drop.files) Object.assign(f, rawFile(path.join("drop", f.name), f.bytes, f.mtime));
drop.loose = drop.files[2].path;

// Over 1 GB of BMPs: 60 of the largest pictures (2848 x 2132, 18.2 MB
// each), hard links to three RAW files under names of their own, so that
// they take 27 MB of disk.
const bases = [1, 2, 3].map((seed) => rawFile(`big-sources/${seed}.RAW`, randomBytes(2848 * 2132 * 3 / 2, seed),
                                              Date.UTC(2011, seed, 10 + seed, 8, 30, 2 * seed + 1)));
const big = [];
fs.mkdirSync(path.join(work, "big"));
for (let i = 0; i < 60; ++i) {
    const name = `YRGB${String(i + 1).padStart(4, "0")}.RAW`;
    const to = path.join(work, "big", name);
    fs.linkSync(bases[i % 3].path, to);
    big.push({...bases[i % 3], path: to, entry: name.replace(/\.RAW$/, ".bmp")});
}

// The size of a ZIP of stored entries [{entry, bmpBytes}] below 4 GiB: per
// entry a local header (30 bytes, the name, a 9-byte extended timestamp)
// and the data, then a central directory record (46 bytes, the name, the
// timestamp again), then the 22-byte end record.
function zipBytes(entries) {
    let total = 22;
    for (const e of entries) total += 30 + 46 + 2 * (Buffer.byteLength(e.entry) + 9) + e.bmpBytes;
    return total;
}

// Every entry of a ZIP against what it should hold: [{entry, bmpSha, mtime}].
function checkZip(zipPath, want, label) {
    const entries = readZip(zipPath);
    assert.deepEqual(entries.map((e) => e.name), want.map((w) => w.entry), `${label}: the entries`);
    entries.forEach((e, i) => {
        assert.equal(e.method, 0, `${label}: ${e.name} stored`);
        assert.equal(e.sha256, want[i].bmpSha, `${label}: ${e.name} differs from the command's output`);
        assert.deepEqual(e.dos, dosFields(want[i].mtime), `${label}: ${e.name}'s DOS date`);
        assert.equal(e.stamp, want[i].mtime / 1000, `${label}: ${e.name}'s timestamp`);
    });
}

// Each tab's downloads in a folder of its own below work.
const openPage = (browser, url, label, beforeScripts) => openTab(browser, url, label, work, beforeScripts);

// Files dropped from disk: the drag enters the drop zone, moves over it
// and drops there, as the system's drag and drop tells the page.
async function dropFiles(page, files) {
    const cdp = await page.createCDPSession();
    const box = await (await page.$("#drop-zone")).boundingBox();
    const at = {x: box.x + box.width / 2, y: box.y + box.height / 2};
    const data = {items: [], files, dragOperationsMask: 1};  // copy
    for (const type of ["dragEnter", "dragOver", "drop"])
        await cdp.send("Input.dispatchDragEvent", {type, ...at, data});
    await cdp.detach();
}

async function checkDrop(browser, url, label, beforeScripts) {
    const tab = await openPage(browser, url, label, beforeScripts);
    const {page} = tab;
    await dropFiles(page, [drop.folder, drop.loose]);
    await tab.ready(3, 60000);
    // The folder's files with their paths below it, the file beside it by
    // its name, all in the order of their paths (the system lists a folder
    // in an order of its own).
    const listed = await page.$$eval("#files li", (lis) => lis.map((li) => ({
        path: li.querySelector(".name").textContent,
        ready: li.classList.contains("ready"),
        link: li.querySelector("a[download]") ? li.querySelector("a[download]").getAttribute("download") : null,
    })));
    assert.deepEqual(listed.map((l) => l.path), drop.files.map((f) => f.name).sort(), `${label}: the paths`);
    for (let i = 0; i < listed.length; ++i) {
        const want = drop.files.find((f) => f.name === listed[i].path);
        assert.ok(listed[i].ready, `${label}: ${listed[i].path} converted`);
        const got = await tab.nextDownload(() => page.click(`#files li:nth-child(${i + 1}) a[download]`));
        assert.equal(got.name, path.basename(want.name).replace(/\.RAW$/, ".bmp"));
        assert.equal(sha256(fs.readFileSync(got.path)), want.bmpSha, `${label}: ${listed[i].path} differs`);
    }
    // The ZIP keeps the paths and the dates of the dropped files.
    const zip = await tab.nextDownload(() => page.click("#save-zip"));
    assert.equal(zip.name, "raw2bmp-pictures.zip");
    checkZip(zip.path, listed.map((l) => {
        const f = drop.files.find((d) => d.name === l.path);
        return {...f, entry: f.name.replace(/\.RAW$/, ".bmp")};
    }), label);
    await tab.close();
    console.log(`ok - dropped files and a folder, ${label}`);
}

// The user's answer to the save picker, stood in for: a file of the name
// the page suggests in the origin-private file system, or a cancel (the
// AbortError the picker throws then).  Like the picker, it refuses a call
// that no click of the user's has just allowed.
function pickerStandIn() {
    window.pickerAnswers = [];  // what the test has the user answer, in turn
    window.pickerAsked = [];
    window.showSaveFilePicker = async (options) => {
        if (!navigator.userActivation.isActive)
            throw new DOMException("Must be handling a user gesture to show a file picker.", "SecurityError");
        window.pickerAsked.push(options.suggestedName);
        const answer = window.pickerAnswers.shift();
        if (answer === "cancel") throw new DOMException("The user aborted a request.", "AbortError");
        const folder = await navigator.storage.getDirectory();
        const handle = await folder.getFileHandle(options.suggestedName, {create: true});
        if (answer !== "full") return handle;
        // A file on a disk that fills up: past 100 MB every write is refused
        // as the browser refuses one on a full disk.
        window.aborted = false;
        return {
            kind: "file", name: handle.name,
            async createWritable() {
                const stream = await handle.createWritable();
                let written = 0;
                return {
                    async write(part) {
                        written += part.size !== undefined ? part.size : part.byteLength;
                        if (written > 100 * 1024 * 1024)
                            throw new DOMException("There is not enough space on the disk.", "QuotaExceededError");
                        return stream.write(part);
                    },
                    close: () => stream.close(),
                    abort: () => { window.aborted = true; return stream.abort(); },
                };
            },
        };
    };
}

async function checkPickedFile(browser, url) {
    const tab = await openPage(browser, url, "picked", pickerStandIn);
    const {page} = tab;
    await (await page.$("#choose-files")).uploadFile(...big.map((b) => b.path));
    await tab.ready(big.length, 120000);
    const size = zipBytes(big);
    assert.ok(size > kGiB, `the ZIP (${size} bytes) must be over 1 GB`);

    // Cancelled: no ZIP, no message, the button ready for another try.
    await page.evaluate(() => window.pickerAnswers.push("cancel"));
    await page.click("#save-zip");
    await waitFor("the picker asked", 10000, () => page.evaluate(() => window.pickerAsked.length === 1));
    await new Promise((resolve) => setTimeout(resolve, 1000));  // anything the page would do next
    assert.equal(await page.$eval("#zip-status", (s) => s.textContent), "");
    assert.equal(await page.$eval("#save-zip", (b) => b.disabled), false);
    assert.equal(tab.downloadsBegun(), 0);
    assert.deepEqual(await page.evaluate(async () => {
        const names = [];
        for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
        return names;
    }), []);

    // The disk full part-way: the page says so, throws away what it wrote
    // (the chosen file stays empty) and can be asked again.
    await page.evaluate(() => window.pickerAnswers.push("full"));
    await page.click("#save-zip");
    const full = await waitFor("the full disk told", 120000, () => page.$eval(
        "#zip-status", (s) => /^Saved |^Could not/.test(s.textContent) && s.textContent));
    assert.equal(full, "Could not write the ZIP: There is not enough space on the disk. " +
                       "Nothing was written into raw2bmp-pictures.zip.");
    assert.equal(await page.$eval("#save-zip", (b) => b.disabled), false);
    assert.equal(await page.evaluate(() => window.aborted), true);
    assert.equal(await page.evaluate(async () => {
        const folder = await navigator.storage.getDirectory();
        return (await (await folder.getFileHandle("raw2bmp-pictures.zip")).getFile()).size;
    }), 0);

    // Saved: the page writes the archive into the file, which is then
    // downloaded as it is for zipfile to read.
    await page.evaluate(() => window.pickerAnswers.push("file"));
    await page.click("#save-zip");
    await waitFor("the ZIP written", 120000, () => page.$eval(
        "#zip-status", (s, before) => s.textContent !== before && /^Saved |^Could not/.test(s.textContent) &&
                                      s.textContent, full));
    assert.equal(await page.$eval("#zip-status", (s) => s.textContent), `Saved ${big.length} pictures in one ZIP.`);
    assert.deepEqual(await page.evaluate(() => window.pickerAsked), Array(3).fill("raw2bmp-pictures.zip"));
    const zip = await tab.nextDownload(() => page.evaluate(async () => {
        const folder = await navigator.storage.getDirectory();
        const file = await (await folder.getFileHandle("raw2bmp-pictures.zip")).getFile();
        const a = document.createElement("a");
        a.href = URL.createObjectURL(file);
        a.download = "picked.zip";
        document.body.append(a);
        a.click();
        a.remove();
    }), 120000);
    assert.equal(fs.statSync(zip.path).size, size);
    checkZip(zip.path, big, "picked");
    await tab.close();
    console.log(`ok - a ZIP of ${size.toLocaleString("en-US")} bytes written into a picked file; the picker cancelled`);
}

async function checkNoPicker(browser, url) {
    const tab = await openPage(browser, url, "no-picker", () => { delete window.showSaveFilePicker; });
    const {page} = tab;
    assert.equal(await page.evaluate(() => "showSaveFilePicker" in window), false);
    await (await page.$("#choose-files")).uploadFile(...big.map((b) => b.path));
    await tab.ready(big.length, 120000);
    await page.click("#save-zip");
    const message = await waitFor("the page's answer", 10000, () => page.$eval("#zip-status", (s) => s.textContent));
    const mb = Math.ceil(zipBytes(big) / 1048576).toLocaleString("en-US");
    const match = message.match(/^This ZIP would be ([\d,]+) MB; .* Choose at most (\d+) files at a time/);
    assert.ok(match, message);
    assert.equal(match[1], mb, message);
    const most = Number(match[2]);
    assert.ok(zipBytes(big.slice(0, most)) <= kGiB, `${most} files make a ZIP over 1 GB: ${message}`);
    assert.ok(zipBytes(big.slice(0, most + 1)) > kGiB, `${most + 1} files fit in 1 GB too: ${message}`);
    assert.equal(tab.downloadsBegun(), 0);
    await tab.close();
    console.log(`ok - no picker: "${message}"`);
}

const pageFile = path.resolve(pagePath);
runInBrowser({
    work, page: pageFile,
    launch: () => puppeteer.launch({executablePath: chromium, args: chromiumArgs(), headless: true}),
    checks: async (browser, server) => {
        const served = server.url;
        await checkDrop(browser, served, "http");
        await checkDrop(browser, "file://" + pageFile, "file");
        await checkDrop(browser, served, "http, entries only",
                        () => { delete DataTransferItem.prototype.getAsFileSystemHandle; });
        await checkPickedFile(browser, served);
        await checkNoPicker(browser, served);
    },
});
