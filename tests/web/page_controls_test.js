// The page as a new user first meets it, in headless Chromium through
// puppeteer-core:
//   - as it opens: "Interpolate colours" ticked, no progress bar, nothing
//     to save or clear; each file input named by its own label in the
//     browser's accessibility tree, out of sight but reached with Tab; the
//     footer with the project's version, the licence and the source;
//   - files chosen through the visible button, a card's folder through the
//     keyboard: what each says then, and the "._" files a Mac leaves on a
//     card neither listed nor failed but counted as ignored, and not in
//     the ZIP, whose pictures are the command's with -i;
//   - "Save as": its controls named, the JPEG quality shown for JPEG
//     alone and brought into 1 to 100 as it is typed, the links renamed
//     with the format (a page without the codecs shows no "Save as");
//   - Clear: the page as it opened, the Blob URL of a BMP saved just
//     before released, the files still waiting not counted when their
//     answers come, and the page converting again afterwards.
//
//   node page_controls_test.js PAGE.html RAW2BMP [CHROMIUM]
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");
const {chromiumArgs, openTab, randomBytes, readZip, runInBrowser, sha256} = require("./page_support.js");

const [pagePath, raw2bmp, version, chromium = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pagePath || !raw2bmp) {
    console.error("usage: node page_controls_test.js PAGE.html RAW2BMP [CHROMIUM]");
    process.exit(2);
}

const kPlanar = 1024 * 768 * 3 / 2, kPacked = 4768 * 1728;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-page-controls-"));

function writeFile(relative, bytes) {
    const to = path.join(work, relative);
    fs.mkdirSync(path.dirname(to), {recursive: true});
    fs.writeFileSync(to, bytes);
    return to;
}

// What macOS writes beside each file it has seen on a FAT or exFAT card:
// "._NAME", 4096 bytes, an AppleDouble header (magic 0x00051607, version
// 2, "Mac OS X" padded to 16 bytes, its entries) and the Finder's details.
function appleDouble(relative) {
    const bytes = Buffer.alloc(4096);
    bytes.writeUInt32BE(0x00051607, 0);
    bytes.writeUInt32BE(0x00020000, 4);
    bytes.write("Mac OS X        ", 8, "latin1");
    bytes.writeUInt16BE(2, 24);
    return writeFile(relative, bytes);
}

// The SHA-256 of what the command writes for a file with -i (the page's
// starting setting), run in its folder on its bare name.
function interpolatedSha(file) {
    const out = `${path.basename(file)}.command.bmp`;
    const run = childProcess.spawnSync(path.resolve(raw2bmp), ["-i", path.basename(file), out],
                                       {cwd: path.dirname(file)});
    assert.equal(run.status, 0, `raw2bmp -i ${file}: ${run.stdout}`);
    const sha = sha256(fs.readFileSync(path.join(path.dirname(file), out)));
    fs.rmSync(path.join(path.dirname(file), out));
    return sha;
}

// Three files chosen at once, one of them a Mac's; a card's folder of two
// pictures in a folder of their own, each with its "._" file, and one for
// the folder.
const loose = [writeFile("loose/YRGB0003.RAW", randomBytes(kPlanar, 3)), appleDouble("loose/._YRGB0003.RAW"),
               writeFile("loose/YRGB0004.RAW", randomBytes(kPlanar, 4))];
const card = path.join(work, "card");
const cardPictures = [writeFile("card/DCIM/100KODAK/YRGB0001.RAW", randomBytes(kPlanar, 1)),
                      writeFile("card/DCIM/100KODAK/YRGB0002.RAW", randomBytes(kPacked, 2))];
for (const name of ["card/DCIM/100KODAK/._YRGB0001.RAW", "card/DCIM/100KODAK/._YRGB0002.RAW", "card/DCIM/._100KODAK"])
    appleDouble(name);
// Twenty large files that Clear cuts short, and one chosen after it.
const packed = writeFile("waiting/source.RAW", randomBytes(kPacked, 5));
const waiting = [];
for (let i = 1; i <= 20; ++i) {
    waiting.push(path.join(work, "waiting", `YRGB${String(i).padStart(4, "0")}.RAW`));
    fs.linkSync(packed, waiting[waiting.length - 1]);
}
const after = writeFile("after/YRGB0009.RAW", randomBytes(kPlanar, 9));

// Every Blob URL the page hands to a link it clicks to save.
function watchSaves() {
    window.savedUrls = [];
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
        if (this.hasAttribute("download")) window.savedUrls.push(this.href);
        return click.call(this);
    };
}

// Whether the browser still finds the bytes behind a Blob URL, asked from
// a page of the same origin with no policy of its own (the page's refuses
// every fetch): they are read, or the fetch fails once the URL is released.
// (A tab in the background draws nothing, and puppeteer's clicks wait for
// a drawing: each tab comes to the front for its turn.)
async function loads(probe, page, url) {
    await probe.bringToFront();
    const found = await probe.evaluate((u) => fetch(u).then((r) => r.arrayBuffer()).then((b) => b.byteLength,
                                                                                         () => false), url);
    await page.bringToFront();
    return found;
}

// The page at /, and a blank page of the same origin at /probe.
async function serve(page) {
    const server = http.createServer((request, response) => {
        if (request.url === "/") {
            response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
            fs.createReadStream(page).pipe(response);
        } else if (request.url === "/probe") {
            response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"}).end("<!DOCTYPE html><title>probe</title>");
        } else {
            response.writeHead(404).end();
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close()};
}

// An element as the browser tells assistive software (a screen reader)
// of it: its role, its name, its description, and whether it is left out.
async function spoken(page, selector) {
    const cdp = await page.createCDPSession();
    try {
        const {root} = await cdp.send("DOM.getDocument");
        const {nodeId} = await cdp.send("DOM.querySelector", {nodeId: root.nodeId, selector});
        const {nodes: [node]} = await cdp.send("Accessibility.getPartialAXTree", {nodeId, fetchRelatives: false});
        const value = (field) => (field && field.value !== undefined ? field.value : "");
        return {role: value(node.role), name: value(node.name), description: value(node.description),
                ignored: node.ignored};
    } finally {
        await cdp.detach();
    }
}

// What the page shows of its state: the list, the bar (drawn or not), the
// words under it, the two labels' texts and the buttons.
const stateOf = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
        listed: [...document.querySelectorAll("#files li")].map((li) => li.querySelector(".name").textContent),
        rejected: document.querySelectorAll("#files li.rejected").length,
        bar: $("progress").getClientRects().length > 0,
        progress: $("progress-text").textContent,
        files: $("files-chosen").textContent,
        folder: $("folder-chosen").textContent,
        zip: !$("save-zip").disabled,
        clear: !$("clear").disabled,
        interpolate: $("interpolate").checked,
    };
});

async function checkOpened(tab) {
    const {page} = tab;
    assert.deepEqual(await stateOf(page), {listed: [], rejected: 0, bar: false, progress: "", files: "", folder: "",
                                           zip: false, clear: false, interpolate: true});
    // Each input's name as the browser tells assistive software, its
    // label's words; the input itself drawn nowhere, its label drawn.
    for (const [id, name] of [["choose-files", "Choose RAW files…"], ["choose-folder", "Choose a folder or card…"]]) {
        assert.deepEqual(await spoken(page, `#${id}`), {role: "button", name, description: "", ignored: false});
        const box = await (await page.$(`#${id}`)).boundingBox();
        assert.ok(box === null || box.width * box.height <= 1, `#${id} is drawn: ${JSON.stringify(box)}`);
        const label = await (await page.$(`label[for="${id}"]`)).boundingBox();
        assert.ok(label && label.width > 20 && label.height > 10, `the label of #${id} is not drawn`);
    }
    // Tab from the top of the page: the two inputs, then the checkbox (the
    // buttons are off).
    const focused = [];
    for (let i = 0; i < 3; ++i) {
        await page.keyboard.press("Tab");
        focused.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(focused, ["choose-files", "choose-folder", "interpolate"]);
    // The footer: the project's version (the library's, raw2bmp_version();
    // the command's banner keeps its own "V1.1"), the licence, the source.
    const footer = await page.$eval("footer", (f) => ({text: f.textContent.replace(/\s+/g, " "),
                                                       links: [...f.querySelectorAll("a")].map((a) => a.href)}));
    assert.ok(footer.text.includes(`raw2bmp ${version} `), footer.text);
    assert.match(footer.text, /MIT licence/);
    assert.match(footer.text, /source/);
    for (const link of footer.links) assert.match(link, /^https:\/\//);
    // A page with JPEG and PNG carries its codecs' licences, and the words
    // libjpeg's asks for.
    if (await page.$('#format option[value="jpeg"]')) {
        assert.match(footer.text, /based in part on the work of the Independent JPEG Group/);
        for (const licence of [/libjpeg-turbo Licenses/, /PNG Reference Library License version 2/,
                               /Jean-loup Gailly and Mark Adler/]) {
            assert.match(footer.text, licence);
        }
    }
}

async function checkChoices(tab) {
    const {page} = tab;
    // The visible button opens the browser's file chooser.
    const [files] = await Promise.all([page.waitForFileChooser(), page.click('label[for="choose-files"]')]);
    await files.accept(loose);
    await tab.ready(2, 60000);
    let state = await stateOf(page);
    assert.equal(state.files, "3 files chosen");
    assert.equal((await spoken(page, "#choose-files")).description, "3 files chosen");
    assert.deepEqual(state.listed, ["YRGB0003.RAW", "YRGB0004.RAW"]);
    assert.equal(state.rejected, 0);
    assert.match(state.progress, /^Converted 2 of 2 files\. 1 file ignored: names starting with “\._” are not pictures/);
    assert.equal(state.bar, true);

    // The folder's input reached with Tab and opened with the space bar.
    await page.evaluate(() => document.getElementById("choose-files").focus());
    await page.keyboard.press("Tab");
    const [folder] = await Promise.all([page.waitForFileChooser(), page.keyboard.press("Space")]);
    await folder.accept([card]);
    await tab.ready(4, 60000);
    state = await stateOf(page);
    assert.equal(state.folder, "Folder “card” chosen: 5 files");
    assert.equal((await spoken(page, "#choose-folder")).description, "Folder “card” chosen: 5 files");
    assert.equal(state.files, "3 files chosen");
    assert.deepEqual(state.listed, ["YRGB0003.RAW", "YRGB0004.RAW", "card/DCIM/100KODAK/YRGB0001.RAW",
                                    "card/DCIM/100KODAK/YRGB0002.RAW"]);
    assert.equal(state.rejected, 0);
    assert.match(state.progress, /^Converted 4 of 4 files\. 4 files ignored: /);

    // The ZIP: the pictures alone, as the command makes them with -i.
    const zip = await tab.nextDownload(() => page.click("#save-zip"));
    const entries = readZip(zip.path);
    assert.deepEqual(entries.map((e) => e.name), ["YRGB0003.bmp", "YRGB0004.bmp", "card/DCIM/100KODAK/YRGB0001.bmp",
                                                  "card/DCIM/100KODAK/YRGB0002.bmp"]);
    const want = [loose[0], loose[2], ...cardPictures].map(interpolatedSha);
    entries.forEach((e, i) => assert.equal(e.sha256, want[i], e.name));
}

// What "Save as" shows: whether it and the quality are drawn, the links'
// names and words.
const formatsShown = (page) => page.evaluate(() => {
    const drawn = (id) => document.getElementById(id).getClientRects().length > 0;
    return {
        format: drawn("format"),
        quality: drawn("quality"),
        hint: drawn("format-hint"),
        links: [...document.querySelectorAll("#files a[download]")].map((a) => `${a.download} ${a.textContent}`),
    };
});

async function checkSaveAsControls(tab) {
    const {page} = tab;
    const bmpLinks = ["YRGB0003.bmp Save YRGB0003.bmp", "YRGB0004.bmp Save YRGB0004.bmp",
                      "YRGB0001.bmp Save YRGB0001.bmp", "YRGB0002.bmp Save YRGB0002.bmp"];
    if (!(await page.$('#format option[value="jpeg"]'))) {
        assert.deepEqual(await formatsShown(page), {format: false, quality: false, hint: false, links: bmpLinks});
        return;
    }
    assert.deepEqual(await formatsShown(page), {format: true, quality: false, hint: true, links: bmpLinks});
    assert.equal((await spoken(page, "#format")).name, "Save as");
    for (const [format, extension, quality] of [["jpeg", "jpg", true], ["png", "png", false], ["bmp", "bmp", false]]) {
        await page.select("#format", format);
        const shown = await formatsShown(page);
        assert.equal(shown.quality, quality, format);
        assert.deepEqual(shown.links, bmpLinks.map((l) => l.replaceAll(".bmp", `.${extension}`)));
    }
    // The quality as typed, and as it stands once the box is left.
    await page.select("#format", "jpeg");
    assert.equal((await spoken(page, "#quality")).name, "JPEG quality");
    for (const [typed, kept] of [["150", "100"], ["0", "1"], ["57.6", "58"], ["", "92"], ["75", "75"]]) {
        await page.click("#quality", {clickCount: 3});
        await page.keyboard.press("Backspace");
        if (typed) await page.keyboard.type(typed);
        await page.keyboard.press("Tab");
        assert.equal(await page.$eval("#quality", (box) => box.value), kept, `typed ${typed}`);
    }
    await page.select("#format", "bmp");
}

async function checkClear(tab, probe) {
    const {page} = tab;
    // A BMP saved: the browser finds it behind its Blob URL until Clear.
    const saved = await tab.nextDownload(() => page.click("#files li:nth-child(1) a[download]"));
    const url = await page.evaluate(() => window.savedUrls[window.savedUrls.length - 1]);
    assert.equal(await loads(probe, page, url), fs.statSync(saved.path).size, "the saved BMP behind its URL");
    // Twenty large files chosen, and Clear pressed while they convert.
    await (await page.$("#choose-files")).uploadFile(...waiting);
    await page.click("#clear");
    assert.deepEqual(await stateOf(page), {listed: [], rejected: 0, bar: false, progress: "", files: "", folder: "",
                                           zip: false, clear: false, interpolate: true});
    assert.equal(await loads(probe, page, url), false, "the saved BMP's URL after Clear");
    // One file more: it waits behind whatever the worker still had, and
    // only it is counted.
    await (await page.$("#choose-files")).uploadFile(after);
    await tab.ready(1, 60000);
    const state = await stateOf(page);
    assert.deepEqual(state.listed, ["YRGB0009.RAW"]);
    assert.equal(state.progress, "Converted 1 of 1 files.");
    assert.equal(state.files, "YRGB0009.RAW chosen");
    assert.deepEqual([state.bar, state.zip, state.clear], [true, true, true]);
    const got = await tab.nextDownload(() => page.click("#files li:nth-child(1) a[download]"));
    assert.equal(got.name, "YRGB0009.bmp");
    assert.equal(sha256(fs.readFileSync(got.path)), interpolatedSha(after));
}

runInBrowser({
    work, page: path.resolve(pagePath), serve,
    launch: () => puppeteer.launch({executablePath: chromium, args: chromiumArgs(), headless: true}),
    checks: async (browser, server) => {
        const tab = await openTab(browser, server.url, "controls", work, watchSaves);
        await checkOpened(tab);
        console.log("ok - as the page opens");
        await checkChoices(tab);
        console.log("ok - files and a folder chosen, the Mac's files ignored");
        await checkSaveAsControls(tab);
        console.log("ok - Save as");
        const probe = await browser.newPage();
        await probe.goto(`${server.url}probe`);
        await tab.page.bringToFront();
        await checkClear(tab, probe);
        await probe.close();
        console.log("ok - Clear");
        await tab.close();
    },
});
