// The page's time for one 2848 x 2132 RAW file in headless Chromium, beside
// the native command's whole-process time for the same file.
//
//   node page_bench.js PAGE.html RAW2BMP [CHROMIUM]
//
// Page figures (the fastest of several runs, the worker already started),
// as the page measures them itself (performance.measure):
//   converted  from the input's change event (the file chosen) to the
//              worker's reply: the file read into the module, converted to
//              the whole BMP, its thumbnail made and shown
//   saved      from a click on the link to the BMP as a Blob the browser
//              can save (read and converted again, copied into the Blob)
// and as seen from outside:
//   on disk    from the click to the browser's download complete
// Native: raw2bmp RAW BMP as a process, from start to exit.
"use strict";

const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require(path.join(__dirname, "../../tests/web/node_modules/puppeteer-core"));

const [pagePath, raw2bmp, chromium = "/usr/bin/chromium"] = process.argv.slice(2);
const runs = 7;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-page-bench-"));

function fastest(times) { return Math.min(...times); }

async function main() {
    const raw = Buffer.alloc(2848 * 2132 * 3 / 2);
    for (let i = 0, x = 7; i < raw.length; ++i) raw[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
    const rawPath = path.join(work, "YRGB0001.RAW");
    fs.writeFileSync(rawPath, raw);
    fs.writeFileSync(path.join(work, "warm-up.RAW"), Buffer.alloc(10));

    const native = [];
    for (let i = 0; i < runs; ++i) {
        const start = process.hrtime.bigint();
        const run = childProcess.spawnSync(path.resolve(raw2bmp), ["YRGB0001.RAW", "native.bmp"], {cwd: work});
        native.push(Number(process.hrtime.bigint() - start) / 1e6);
        if (run.status !== 0) throw new Error(`raw2bmp failed: ${run.stdout}`);
    }

    const args = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    const browser = await puppeteer.launch({executablePath: chromium, args, headless: true});
    const downloads = path.join(work, "downloads");
    fs.mkdirSync(downloads);
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", {behavior: "allowAndName", downloadPath: downloads,
                                                   eventsEnabled: true});
    let completed = null;
    cdp.on("Browser.downloadProgress", (e) => { if (e.state === "completed" && completed) completed(); });
    const chosen = [], saved = [], onDisk = [];
    for (let i = 0; i < runs; ++i) {
        const page = await browser.newPage();
        await page.goto("file://" + path.resolve(pagePath), {waitUntil: "load"});
        const input = await page.$("#choose-files");
        await input.uploadFile(path.join(work, "warm-up.RAW"));  // starts the worker and its module
        await page.waitForSelector("#files li.rejected");
        await input.uploadFile(rawPath);
        await page.waitForSelector("#files li.ready", {polling: "mutation"});
        const measured = (name) => page.evaluate((n) => performance.getEntriesByName(n)[0].duration, name);
        chosen.push(await measured("converted YRGB0001.RAW"));
        const done = new Promise((resolve) => { completed = resolve; });
        const start = Date.now();
        await page.click("#files li.ready a[download]");
        await done;
        onDisk.push(Date.now() - start);
        saved.push(await measured("saved YRGB0001.RAW"));
        await page.close();
    }
    await browser.close();
    fs.rmSync(work, {recursive: true, force: true});
    const n = fastest(native), c = fastest(chosen), s = fastest(saved), d = fastest(onDisk);
    console.log(`native raw2bmp, whole process:  ${n.toFixed(1)} ms`);
    console.log(`page, chosen to converted:      ${c.toFixed(1)} ms (${(c / n).toFixed(2)} x native)`);
    console.log(`page, link to BMP Blob:         ${s.toFixed(1)} ms (${(s / n).toFixed(2)} x native)`);
    console.log(`page, link to BMP on disk:      ${d.toFixed(1)} ms (${(d / n).toFixed(2)} x native)`);
    console.log(`goal, chosen to converted within 3 x native: ${c <= 3 * n ? "met" : "NOT met"}`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
