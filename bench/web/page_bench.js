// The page's time for one 2848 x 2132 RAW file in headless Chromium, beside
// the native command's whole-process time for the same file.
//
//   node page_bench.js PAGE.html RAW2BMP [CHROMIUM]
//
// Page figures (the fastest of several runs and the slowest, each run a
// fresh page whose worker has started), as the page measures them itself
// (performance.measure):
//   converted  from the input's change event (the file chosen) to the
//              worker's reply: the file read into the module and converted
//              as it arrives, its thumbnail made, the BMP copied into a
//              Blob the page keeps
//   saved      from a click on the link, right after, to the BMP's Blob
//              URL handed to the browser (the kept BMP)
//   ready      converted + saved: from the file chosen to its BMP ready to
//              save, the figure of the goal
//   again      from a click after "Interpolate colours" was changed to the
//              Blob URL: the file read and converted again
//   JPEG, PNG  the same after "Save as" JPEG (quality 92), then PNG, where
//              the page has them: the file read and made into a JPEG from
//              its planes, or into a PNG from the BMP's rows (the RAW is
//              noise: the largest and slowest pictures)
// and as seen from outside:
//   on disk    from the first click to the browser's download complete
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
function slowest(times) { return Math.max(...times); }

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
    const chosen = [], saved = [], ready = [], again = [], onDisk = [], jpeg = [], png = [];
    for (let i = 0; i < runs; ++i) {
        const page = await browser.newPage();
        await page.goto("file://" + path.resolve(pagePath), {waitUntil: "load"});
        const input = await page.$("#choose-files");
        await input.uploadFile(path.join(work, "warm-up.RAW"));  // starts the worker and its module
        await page.waitForSelector("#files li.rejected");
        await input.uploadFile(rawPath);
        await page.waitForSelector("#files li.ready", {polling: "mutation"});
        const measured = (name, n = 0) => page.evaluate((name, n) => performance.getEntriesByName(name)[n].duration,
                                                        name, n);
        chosen.push(await measured("converted YRGB0001.RAW"));
        let done = new Promise((resolve) => { completed = resolve; });
        const start = Date.now();
        await page.click("#files li.ready a[download]");
        await done;
        onDisk.push(Date.now() - start);
        saved.push(await measured("saved YRGB0001.RAW"));
        ready.push(chosen[i] + saved[i]);
        done = new Promise((resolve) => { completed = resolve; });
        await page.click("#interpolate");
        await page.click("#files li.ready a[download]");
        await done;
        again.push(await measured("saved YRGB0001.RAW", 1));
        if (await page.$('#format option[value="jpeg"]')) {
            for (const [format, times, n] of [["jpeg", jpeg, 2], ["png", png, 3]]) {
                done = new Promise((resolve) => { completed = resolve; });
                await page.select("#format", format);
                await page.click("#files li.ready a[download]");
                await done;
                times.push(await measured("saved YRGB0001.RAW", n));
            }
        }
        await page.close();
    }
    await browser.close();
    fs.rmSync(work, {recursive: true, force: true});
    const n = fastest(native), r = fastest(ready);
    const line = (what, times) => {
        const best = fastest(times);
        console.log(`${what.padEnd(44)} ${best.toFixed(1).padStart(6)} ms (${(best / n).toFixed(2)} x native; ` +
                    `slowest ${slowest(times).toFixed(1)} ms)`);
    };
    console.log(`${"native raw2bmp, whole process:".padEnd(44)} ${n.toFixed(1).padStart(6)} ms ` +
                `(slowest ${slowest(native).toFixed(1)} ms)`);
    line("page, chosen to converted (BMP kept):", chosen);
    line("page, link to BMP Blob URL (kept BMP):", saved);
    line("page, chosen to BMP ready to save:", ready);
    line("page, link to Blob URL, setting changed:", again);
    line("page, link to BMP on disk:", onDisk);
    if (jpeg.length > 0) {
        line("page, link to Blob URL, as JPEG q92:", jpeg);
        line("page, link to Blob URL, as PNG:", png);
    }
    console.log(`goal, chosen to BMP ready to save within 3 x native: ${r <= 3 * n ? "met" : "NOT met"}`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
