// The page in a real browser (headless Chromium or Firefox through
// puppeteer-core), served over http and opened from disk: a planar, a packed and a
// wrong-size RAW file chosen in its file input; every BMP saved through a
// link, with and without "Interpolate colours" (switched both ways, and for
// files chosen with it on and off, more of them than the BMPs the page
// keeps), equal byte for byte to the raw2bmp command's output; the wrong-size file named with its size and the
// accepted sizes, and given no link; the ZIP read back by Python's zipfile
// (an independent reader): every entry the command's output, dated with its
// RAW file's modification time in the DOS fields and the extended
// timestamp, a chosen folder's paths kept and two files of one name kept
// apart; "Save as" JPEG and PNG, for the links and the ZIP, checked by
// Pillow, ffmpeg and exiftool (checkSaveAs); and no request, nor any attempt the page's policy refused, to
// anything but the page itself.
//
//   node page_test.js PAGE.html RAW2BMP [CHROMIUM|FIREFOX]
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const {checkPicturesZip, checkSaveAs, checkSavedBmp, checkWrongSize, chromiumArgs, chromiumDownloads, listedFiles,
       readZip, runInBrowser, setControl, sha256, writeInputs} = require("./page_support.js");

const [pagePath, raw2bmp, browserPath = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pagePath || !raw2bmp) {
    console.error("usage: node page_test.js PAGE.html RAW2BMP [CHROMIUM|FIREFOX]");
    process.exit(2);
}
// Chromium is driven through its DevTools protocol, Firefox through WebDriver BiDi.
const kind = /firefox/i.test(path.basename(browserPath)) ? "firefox" : "chromium";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-page-"));
const firefoxDownloads = path.join(work, "downloads-firefox");

const inputs = writeInputs(work, raw2bmp);
// A card's folder with a planar and a packed file in folders of their own,
// and a packed file named like the planar one, from elsewhere.
const card = path.join(work, "card");
const copies = [[inputs[0], "card/DCIM/100KODAK/YRGB0001.RAW"], [inputs[1], "card/DCIM/101KODAK/YRGB0002.RAW"],
                [inputs[1], "elsewhere/YRGB0001.RAW"]];
for (const [input, name] of copies) {
    const to = path.join(work, name);
    fs.mkdirSync(path.dirname(to), {recursive: true});
    fs.writeFileSync(to, input.bytes);
    fs.utimesSync(to, input.mtime / 1000, input.mtime / 1000);
}
const twin = path.join(work, "elsewhere/YRGB0001.RAW");
// Three more files with the packed file's bytes, chosen last.
const more = ["YRGB0004.RAW", "YRGB0005.RAW", "YRGB0006.RAW"].map((name) => path.join(work, "more", name));
fs.mkdirSync(path.join(work, "more"));
for (const to of more) fs.writeFileSync(to, inputs[1].bytes);
function withTimeout(promise, ms, what) {
    let timer;
    return Promise.race([
        promise.finally(() => clearTimeout(timer)),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); }),
    ]);
}

// Downloads into a folder of their own, and a function that runs an action
// and returns the download it starts: its suggested name and its bytes.
async function downloadsOf(browser, kind, downloads) {
    if (kind === "firefox") {
        // Firefox saves into the folder its preferences name (set at launch):
        // an empty file of the download's name, its data written beside it
        // into NAME.part and moved over it at the end.  So a download is
        // whole once it is not empty, has no ".part" twin, and is the same
        // file of the same size on two looks.  Firefox renames and removes
        // its files while it works: a name listed may be gone by the time it
        // is looked at, which only means the download is not whole yet.
        // Each one is removed once read, so that the next of that name keeps
        // its name.
        const gone = (error) => {
            if (error.code !== "ENOENT") throw error;
            return null;
        };
        return {
            async next(start) {
                const before = new Set(fs.readdirSync(downloads));
                await start();
                let last = null;
                for (let waited = 0; waited < 60000; waited += 50) {
                    const names = fs.readdirSync(downloads);
                    const name = names.find((n) => !before.has(n) && !n.endsWith(".part"));
                    let seen = null;
                    if (name !== undefined && !names.includes(`${name}.part`)) {
                        let status = null;
                        try {
                            status = fs.statSync(path.join(downloads, name));
                        } catch (error) {
                            status = gone(error);
                        }
                        if (status !== null && status.size > 0) seen = `${name} ${status.ino} ${status.size}`;
                    }
                    if (seen !== null && last === seen) {
                        const file = path.join(downloads, name);
                        let bytes = null;
                        try {
                            bytes = fs.readFileSync(file);
                            fs.rmSync(file);
                        } catch (error) {
                            bytes = gone(error);
                        }
                        if (bytes !== null) return {name, bytes};
                        seen = null;
                    }
                    last = seen;
                    await new Promise((resolve) => setTimeout(resolve, 50));
                }
                throw new Error("timed out waiting for a download");
            },
            async close() {},
        };
    }
    const saved = await chromiumDownloads(browser, downloads);
    return {
        async next(start) {
            const got = await saved.next(start);
            return {name: got.name, bytes: fs.readFileSync(got.path)};
        },
        close: () => saved.close(),
    };
}

async function checkPage(browser, kind, url, label) {
    const downloads = kind === "firefox" ? firefoxDownloads : path.join(work, `downloads-${label}`);
    fs.mkdirSync(downloads, {recursive: true});
    const saved = await downloadsOf(browser, kind, downloads);
    const nextDownload = (start) => saved.next(start);

    const page = await browser.newPage();
    const origin = new URL(url).origin;
    const strangers = [], problems = [];
    const watch = (target) => target.on("request", (request) => {
        const u = request.url();
        const local = u.startsWith("data:") || u.startsWith("blob:") ||
                      (origin === "null" ? u.startsWith("file:") : new URL(u).origin === origin);
        if (!local) strangers.push(u);
    });
    watch(page);
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(message.text());
    });
    page.on("pageerror", (error) => problems.push(String(error)));
    // The worker's own messages: what its policy refused shows there (the
    // page hears of it too, through the worker's own report).
    if (kind !== "firefox") page.on("workercreated", (worker) => worker.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warn") problems.push(`worker: ${message.text()}`);
    }));
    // Anything the page's policy refused, the worker's included.
    await page.evaluateOnNewDocument(() => {
        window.refused = [];
        document.addEventListener("securitypolicyviolation",
                                  (e) => window.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await page.goto(url, {waitUntil: "load"});
    assert.match(await page.title(), /raw2bmp/);
    assert.match(await page.$eval("#privacy", (p) => p.textContent), /never leave this computer/);
    const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    assert.match(policy, /default-src 'none'/);

    const input = await page.$("#choose-files");
    await input.uploadFile(...inputs.map((i) => i.path));
    await withTimeout(page.waitForFunction(() => document.querySelectorAll("#files li.ready, #files li.rejected")
                                                     .length === 3),
                      60000, "three files converted");
    assert.match(await page.$eval("#progress-text", (p) => p.textContent), /Converted 3 of 3/);

    const listed = await page.evaluate(listedFiles);
    checkWrongSize(listed[2]);
    assert.deepEqual(listed[0].thumbnail, [160, 120]);
    assert.deepEqual(listed[1].thumbnail, [160, 120]);

    // Every link, plainly, then with "Interpolate colours", then plainly
    // again: the page keeps the BMP it made last for each link, and must
    // save it only when it was made with the setting of the click.
    for (const interpolated of [false, true, false, true]) {
        if (interpolated !== await page.$eval("#interpolate", (box) => box.checked)) await page.click("#interpolate");
        for (let i = 0; i < 2; ++i) {
            assert.deepEqual(listed[i].links, [inputs[i].bmpName]);
            const got = await nextDownload(() => page.click(`#files li:nth-child(${i + 1}) a[download]`));
            checkSavedBmp(got, inputs[i], interpolated, label);
        }
    }

    // The ZIP, with "Interpolate colours" still on: the two pictures.
    checkPicturesZip(await nextDownload(() => page.click("#save-zip")), path.join(work, `pictures-${label}.zip`),
                     inputs);

    // "Save as" JPEG and PNG, each control set as a user sets it.
    const set = (id, value) => page.evaluate(setControl, id, value);
    if (await page.$('#format option[value="jpeg"]')) {
        await checkSaveAs({work, label: `${kind}-${label}`, inputs, set,
                           save: (css) => nextDownload(() => page.click(css))});
    } else {
        console.log(`# ${label}: a page built without the codecs, BMP alone`);
    }

    // What each file's link saves plainly, and its name (null: no link).
    const saves = [[inputs[0], "YRGB0001.bmp"], [inputs[1], "YRGB0002.bmp"], null];

    // A card's folder (its paths kept in the ZIP), and a second file named
    // like the first one chosen (a number keeps their entries apart).
    // Firefox's WebDriver cannot choose a folder in a file input.
    if (kind !== "firefox") {
        await (await page.$("#choose-folder")).uploadFile(card);
        await input.uploadFile(twin);
        await withTimeout(page.waitForFunction(() => document.querySelectorAll("#files li.ready, #files li.rejected")
                                                         .length === 6),
                          60000, "the folder's files converted");
        const cardZip = await nextDownload(() => page.click("#save-zip"));
        const cardZipPath = path.join(work, `card-${label}.zip`);
        fs.writeFileSync(cardZipPath, cardZip.bytes);
        const cardEntries = readZip(cardZipPath);
        assert.deepEqual(cardEntries.map((e) => e.name),
                         ["YRGB0001.bmp", "YRGB0002.bmp", "card/DCIM/100KODAK/YRGB0001.bmp",
                          "card/DCIM/101KODAK/YRGB0002.bmp", "YRGB0001 (2).bmp"]);
        const wantInCard = [inputs[0], inputs[1], inputs[0], inputs[1], inputs[1]];
        cardEntries.forEach((e, i) => {
            assert.equal(e.sha256, sha256(wantInCard[i].interpolated), e.name);
            assert.equal(e.stamp, wantInCard[i].mtime / 1000, e.name);
        });
        // The twin is named like the first file and holds the second's bytes.
        saves.push([inputs[0], "YRGB0001.bmp"], [inputs[1], "YRGB0002.bmp"], [inputs[1], "YRGB0001.bmp"]);
    }

    // Three more packed files, chosen with "Interpolate colours" on: the
    // BMPs kept now pass the page's budget (40 MiB) and the oldest are
    // released.  Then every link with the box unchecked: no BMP made with
    // "Interpolate colours" (those of the files chosen with it on) saved,
    // every released one made again.
    await input.uploadFile(...more);
    saves.push(...more.map((file) => [inputs[1], path.basename(file).replace(".RAW", ".bmp")]));
    await withTimeout(page.waitForFunction((n) => document.querySelectorAll("#files li.ready, #files li.rejected")
                                                      .length === n, {}, saves.length),
                      60000, "the last files converted");
    await page.click("#interpolate");
    // Newest first: the kept BMPs are met before new ones release them.
    for (let i = saves.length - 1; i >= 0; --i) {
        if (saves[i] === null) continue;
        const [want, name] = saves[i];
        const got = await nextDownload(() => page.click(`#files li:nth-child(${i + 1}) a[download]`));
        assert.equal(got.name, name);
        assert.ok(got.bytes.equals(want.plain), `${label}: file ${i + 1}, ${got.name} differs`);
    }

    assert.deepEqual(strangers, [], `${label}: requests to other origins`);
    assert.deepEqual(await page.evaluate(() => window.refused), [], `${label}: refused by the policy`);
    assert.deepEqual(problems, [], `${label}: errors on the page`);
    await page.close();
    await saved.close();
    console.log(`ok - ${label}: ${url}`);
}

function launch() {
    if (kind !== "firefox")
        return puppeteer.launch({executablePath: browserPath, args: chromiumArgs(), headless: true});
    // Downloads straight into one folder, without asking.
    return puppeteer.launch({
        browser: "firefox", executablePath: browserPath, headless: true, extraPrefsFirefox: {
            "browser.download.folderList": 2,
            "browser.download.dir": firefoxDownloads,
            "browser.download.useDownloadDir": true,
            "browser.download.always_ask_before_handling_new_types": false,
            "browser.download.start_downloads_in_tmp_dir": false,
            "browser.helperApps.neverAsk.saveToDisk": "image/bmp,image/jpeg,image/png,application/zip",
        },
    });
}

const pageFile = path.resolve(pagePath);
runInBrowser({work, page: pageFile, launch, checks: async (browser, server) => {
    await checkPage(browser, kind, server.url, "http");
    await checkPage(browser, kind, "file://" + pageFile, "file");
}});
