// The page as a careless user or a failing card treats it, in headless
// Chromium through puppeteer-core:
//   - files changed on disk after they were chosen: one deleted before its
//     turn came, and three converted, then rewritten with other bytes,
//     truncated or deleted before their links were clicked with the other
//     setting and before the ZIP: no BMP and no ZIP saved, and the page
//     says that the file changed (a truly empty file still gets its size);
//   - the ZIP while the page is used: "Interpolate colours" switched and
//     another file chosen while it is built: every entry made with the
//     setting of the click, and the button off until the ZIP is done;
//   - 200 small files chosen at once: the progress, every link, and a ZIP
//     of all of them (about 470 MB, in memory) that the browser can save.
//
//   node page_hostile_test.js PAGE.html RAW2BMP [CHROMIUM]
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const {chromiumArgs, openTab, randomBytes, readZip, runInBrowser, sha256, waitFor} = require("./page_support.js");

const [pagePath, raw2bmp, chromium = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pagePath || !raw2bmp) {
    console.error("usage: node page_hostile_test.js PAGE.html RAW2BMP [CHROMIUM]");
    process.exit(2);
}

const kPlanar = 1024 * 768 * 3 / 2, kPacked = 4768 * 1728;
const kChanged = "the file was changed or deleted after it was chosen; choose it again";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-page-hostile-"));

// A RAW file of pseudo-random bytes at work/relative.
function rawFile(relative, count, seed) {
    const to = path.join(work, relative);
    fs.mkdirSync(path.dirname(to), {recursive: true});
    fs.writeFileSync(to, randomBytes(count, seed));
    return to;
}

// The SHA-256 of what the raw2bmp command makes of a file (with -i when
// interpolated), run in the file's folder on its bare name.
function commandSha(file, interpolated) {
    const out = `${path.basename(file)}.command.bmp`;
    const args = [...(interpolated ? ["-i"] : []), path.basename(file), out];
    const run = childProcess.spawnSync(path.resolve(raw2bmp), args, {cwd: path.dirname(file)});
    assert.equal(run.status, 0, `raw2bmp ${args.join(" ")}: ${run.stdout}`);
    const sha = sha256(fs.readFileSync(path.join(path.dirname(file), out)));
    fs.rmSync(path.join(path.dirname(file), out));
    return sha;
}

const messageOf = (page, n) => page.$eval(`#files li:nth-child(${n}) .message`, (m) => m.textContent);

async function checkChangedFiles(browser, url) {
    const tab = await openTab(browser, url, "changed", work);
    const {page} = tab;
    // The large file first: the others wait for their turn behind it.
    const files = [rawFile("changed/A.RAW", kPacked, 1), rawFile("changed/B.RAW", kPlanar, 2),
                   rawFile("changed/E.RAW", 0, 3), rawFile("changed/G.RAW", kPlanar, 4),
                   rawFile("changed/H.RAW", kPlanar, 5), rawFile("changed/I.RAW", kPlanar, 6)];
    await (await page.$("#choose-files")).uploadFile(...files);
    fs.rmSync(files[1]);  // deleted before its turn
    await tab.ready(files.length, 60000);
    assert.equal(await messageOf(page, 2), `Could not convert: ${kChanged}.`, "B.RAW, deleted before its turn");
    assert.match(await messageOf(page, 3), /^E\.RAW is 0 bytes, a size no camera mode has: not converted\./);

    // Converted, then changed on disk: rewritten with other bytes (and
    // another time), truncated, deleted.
    const later = [[4, "G.RAW", () => {
        fs.writeFileSync(files[3], randomBytes(kPlanar, 40));
        fs.utimesSync(files[3], 1234567891, 1234567891);
    }], [5, "H.RAW", () => fs.truncateSync(files[4], kPlanar / 2)], [6, "I.RAW", () => fs.rmSync(files[5])]];
    for (const [n, name] of later) assert.match(await messageOf(page, n), /^C633, 1024 × 768\. Save /, name);
    for (const [, , change] of later) change();
    // With the other setting the kept BMPs do not do: each is made again.
    await page.click("#interpolate");
    for (const [n, name] of later) {
        await page.click(`#files li:nth-child(${n}) a[download]`);
        const told = await waitFor(`${name} told`, 20000, () => messageOf(page, n).then(
            (text) => /^Could not/.test(text) && text));
        assert.equal(told, `Could not convert: ${kChanged}.`, name);
    }
    await page.click("#save-zip");
    const zip = await waitFor("the ZIP's answer", 20000, () => page.$eval(
        "#zip-status", (s) => /^Saved |^Could not/.test(s.textContent) && s.textContent));
    assert.equal(zip, `Could not convert G.RAW: ${kChanged}. No ZIP was saved.`);
    assert.equal(tab.downloadsBegun(), 0);
    await tab.close();
    console.log("ok - files deleted, rewritten and truncated after they were chosen");
}

async function checkZipWhileUsed(browser, url) {
    const tab = await openTab(browser, url, "while-used", work);
    const {page} = tab;
    const source = rawFile("used/source.RAW", kPacked, 7);
    const files = [];
    for (let i = 1; i <= 8; ++i) {
        files.push(path.join(work, `used/YRGB000${i}.RAW`));
        fs.linkSync(source, files[files.length - 1]);
    }
    const interpolated = commandSha(source, true);
    const late = rawFile("late/YRGB0009.RAW", kPlanar, 8);
    await (await page.$("#choose-files")).uploadFile(...files);
    await tab.ready(files.length, 60000);
    // While the ZIP is built: the box switched, and "Save as" JPEG chosen
    // where the page has it, once the second file is asked for; the
    // button's state at every step and when the file chosen meanwhile is
    // ready (its link named for the format of the moment).
    await page.evaluate(() => {
        const status = document.getElementById("zip-status"), button = document.getElementById("save-zip");
        window.seen = [];
        new MutationObserver(() => {
            window.seen.push({status: status.textContent, disabled: button.disabled});
            if (!status.textContent.startsWith("Adding 2 of ")) return;
            document.getElementById("interpolate").click();
            const format = document.getElementById("format");
            if (format.querySelector('option[value="jpeg"]')) {
                format.value = "jpeg";
                format.dispatchEvent(new Event("change"));
            }
        }).observe(status, {childList: true, characterData: true, subtree: true});
        new MutationObserver(() => {
            const li = document.querySelector("#files li:nth-child(9)");
            if (li && li.classList.contains("ready") && !window.lateReady)
                window.lateReady = {status: status.textContent, disabled: button.disabled};
        }).observe(document.getElementById("files"), {attributes: true, childList: true, subtree: true});
    });
    const zip = await tab.nextDownload(async () => {
        await page.click("#save-zip");
        await (await page.$("#choose-files")).uploadFile(late);
    });
    await tab.ready(files.length + 1, 60000);
    const seen = await page.evaluate(() => window.seen);
    for (const s of seen.filter((s) => s.status.startsWith("Adding "))) assert.ok(s.disabled, s.status);
    const lateReady = await page.evaluate(() => window.lateReady);
    assert.match(lateReady.status, /^Adding /, "the late file converted while the ZIP was built");
    assert.equal(lateReady.disabled, true, "the button while the ZIP is built");
    assert.equal(await page.$eval("#zip-status", (s) => s.textContent), "Saved 8 pictures in one ZIP.");
    assert.equal(await page.$eval("#save-zip", (b) => b.disabled), false);
    const entries = readZip(zip.path);
    assert.deepEqual(entries.map((e) => e.name), files.map((f) => path.basename(f).replace(/\.RAW$/, ".bmp")));
    for (const e of entries) assert.equal(e.sha256, interpolated, `${e.name}: not made with the setting of the click`);
    if (await page.$('#format option[value="jpeg"]')) {
        assert.equal(await page.$eval("#files li:nth-child(9) a[download]", (a) => a.download), "YRGB0009.jpg");
    }
    await tab.close();
    console.log("ok - the settings switched and a file chosen while the ZIP was built");
}

async function checkManyFiles(browser, url) {
    const tab = await openTab(browser, url, "many", work);
    const {page} = tab;
    // Converted as the page starts: with "Interpolate colours".
    const source = rawFile("many-source/source.RAW", kPlanar, 9);
    const interpolated = commandSha(source, true);
    const files = [];
    for (let i = 1; i <= 200; ++i) {
        files.push(path.join(work, "many", `YRGB${String(i).padStart(4, "0")}.RAW`));
        fs.mkdirSync(path.dirname(files[0]), {recursive: true});
        fs.linkSync(source, files[files.length - 1]);
    }
    const bmpNames = files.map((f) => path.basename(f).replace(/\.RAW$/, ".bmp"));
    await (await page.$("#choose-files")).uploadFile(...files);
    await tab.ready(files.length, 120000);
    assert.equal(await page.$eval("#progress-text", (p) => p.textContent), "Converted 200 of 200 files.");
    assert.deepEqual(await page.$eval("#progress", (p) => [p.value, p.max]), [200, 200]);
    assert.deepEqual(await page.$$eval("#files li.ready a[download]", (as) => as.map((a) => a.getAttribute("download"))),
                     bmpNames);
    // The first (released long ago), one in the middle and the last (kept).
    for (const n of [1, 100, 200]) {
        const got = await tab.nextDownload(() => page.click(`#files li:nth-child(${n}) a[download]`));
        assert.equal(got.name, bmpNames[n - 1]);
        assert.equal(sha256(fs.readFileSync(got.path)), interpolated, got.name);
    }
    const zip = await tab.nextDownload(() => page.click("#save-zip"), 120000);
    assert.equal(await page.$eval("#zip-status", (s) => s.textContent), "Saved 200 pictures in one ZIP.");
    const entries = readZip(zip.path);
    assert.deepEqual(entries.map((e) => e.name), bmpNames);
    for (const e of entries) assert.equal(e.sha256, interpolated, e.name);
    await tab.close();
    console.log("ok - 200 files chosen at once, every one in the ZIP");
}

runInBrowser({
    work, page: path.resolve(pagePath),
    launch: () => puppeteer.launch({executablePath: chromium, args: chromiumArgs(), headless: true}),
    checks: async (browser, server) => {
        await checkChangedFiles(browser, server.url);
        await checkZipWhileUsed(browser, server.url);
        await checkManyFiles(browser, server.url);
    },
});
