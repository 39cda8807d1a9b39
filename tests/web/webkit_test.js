// The page in WebKit, Safari's engine: WebKitGTK's MiniBrowser driven
// through WebKitWebDriver (W3C WebDriver, spoken here with plain fetch) on
// a display of its own (Xvfb), served over http and opened from disk.  A
// planar, a packed and a wrong-size RAW file chosen in the file input;
// every BMP the page saves, with and without "Interpolate colours", equal
// byte for byte to the raw2bmp command's output; the wrong-size file named
// with its size and the accepted sizes, and given no link; the ZIP read
// back by Python's zipfile with its entries dated by their RAW files'
// times; "Save as" JPEG and PNG, for the links and the ZIP, checked by
// Pillow, ffmpeg and exiftool (checkSaveAs); nothing refused by the page's policy, no error on the page, and
// no request to any other host (the browser's proxy is this test's server,
// which answers nothing but the page).
//
// What a save hands the browser is taken where the page hands it over: the
// Blob behind the Blob URL of the a[download] it clicks (WebDriver has no
// download events, and WebKitGTK writes a download under its final name as
// it goes); the file the browser then writes to its download folder must
// come to hold the same bytes.
//
// --no-simd turns JavaScriptCore's WebAssembly SIMD off (JSC_useWasmSIMD=0
// in the browser's environment; a module with a SIMD instruction must then
// fail WebAssembly.validate, or the option did not take), for an engine
// without SIMD: the page must convert exactly all the same.
//
//   node webkit_test.js PAGE.html RAW2BMP [--no-simd] [--driver=WebKitWebDriver] [--browser=MiniBrowser]
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const {checkPicturesZip, checkSaveAs, checkSavedBmp, checkWrongSize, listedFiles, setControl,
       writeInputs} = require("./page_support.js");

const options = process.argv.slice(2).filter((a) => a.startsWith("--"));
const [pagePath, raw2bmp] = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const option = (name) => {
    const found = options.find((o) => o.startsWith(`--${name}=`));
    return found && found.slice(name.length + 3);
};
const noSimd = options.includes("--no-simd");
if (!pagePath || !raw2bmp || options.some((o) => !/^--(no-simd|driver=.+|browser=.+)$/.test(o))) {
    console.error("usage: node webkit_test.js PAGE.html RAW2BMP [--no-simd] [--driver=PATH] [--browser=PATH]");
    process.exit(2);
}

// Debian keeps MiniBrowser with WebKitGTK's own programs, not on PATH.
function findMiniBrowser() {
    for (const dir of fs.readdirSync("/usr/lib")) {
        for (const api of ["webkit2gtk-4.1", "webkit2gtk-4.0", "webkitgtk-6.0"]) {
            const candidate = path.join("/usr/lib", dir, api, "MiniBrowser");
            if (fs.existsSync(candidate)) return candidate;
        }
    }
    throw new Error("MiniBrowser not found (Debian: libwebkit2gtk-4.1-0)");
}
const driverPath = option("driver") || "WebKitWebDriver";
const browserPath = option("browser") || findMiniBrowser();

const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-webkit-"));

const inputs = writeInputs(work, raw2bmp);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A W3C WebDriver session: the few commands this test needs.
class Session {
    constructor(base) { this.base = base; }

    static async request(method, url, body) {
        const response = await fetch(url, {
            method,
            headers: {"Content-Type": "application/json; charset=utf-8"},
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const reply = await response.json();
        if (!response.ok) throw new Error(`WebDriver ${method} ${url}: ${reply.value.error}: ${reply.value.message}`);
        return reply.value;
    }

    static async start(driverUrl, capabilities) {
        const value = await Session.request("POST", `${driverUrl}/session`, {capabilities: {alwaysMatch: capabilities}});
        return new Session(`${driverUrl}/session/${value.sessionId}`);
    }

    command(method, where, body) { return Session.request(method, this.base + where, body); }
    close() { return this.command("DELETE", ""); }
    navigate(url) { return this.command("POST", "/url", {url}); }
    title() { return this.command("GET", "/title"); }

    async find(css) {
        const value = await this.command("POST", "/element", {using: "css selector", value: css});
        return value["element-6066-11e4-a52e-4f735466cecf"];
    }
    async click(css) { return this.command("POST", `/element/${await this.find(css)}/click`, {}); }
    // Files for an <input type=file>: their paths, one a line.
    async chooseFiles(css, paths) {
        return this.command("POST", `/element/${await this.find(css)}/value`, {text: paths.join("\n")});
    }

    // fn runs in the page with args; an async fn's promise is awaited there.
    execute(fn, ...args) {
        return this.command("POST", "/execute/sync", {script: `return (${fn}).apply(null, arguments);`, args});
    }
    async executeAsync(fn, ...args) {
        const script = `const done = arguments[arguments.length - 1];
            Promise.resolve().then(() => (${fn}).apply(null, [...arguments].slice(0, -1)))
                .then((value) => done({value}), (error) => done({error: String(error)}));`;
        const reply = await this.command("POST", "/execute/async", {script, args});
        if (reply.error !== undefined) throw new Error(`in the page: ${reply.error}`);
        return reply.value;
    }

    async waitFor(fn, what, ms = 60000, ...args) {
        for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
            const value = await this.execute(fn, ...args);
            if (value) return value;
        }
        throw new Error(`timed out: ${what}`);
    }
}

// Watches the page from the moment it is called: what its policy refuses,
// its errors (the worker's refusals come as console.error from the page),
// and each a[download] it clicks with the Blob behind its Blob URL.  The
// page looks URL.createObjectURL up at each save, so wrapping it after
// the page's script has run still sees every one.  What comes before it
// (the worker started from a Blob URL, its module compiled) is seen by
// its effect: a refusal there leaves no file converted.
function instrument() {
    const seen = {refused: [], errors: [], saved: [], blobs: new Map()};
    window.raw2bmpSeen = seen;
    document.addEventListener("securitypolicyviolation",
                              (e) => seen.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
    window.addEventListener("error", (e) => seen.errors.push(String(e.message)));
    window.addEventListener("unhandledrejection", (e) => seen.errors.push(String(e.reason)));
    const error = console.error;
    console.error = (...args) => {
        seen.errors.push(args.join(" "));
        error.apply(console, args);
    };
    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (object) => {
        const url = createObjectURL.call(URL, object);
        if (object instanceof Blob) seen.blobs.set(url, object);
        return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
        if (this.hasAttribute("download")) seen.saved.push({name: this.download, url: this.href});
        return click.call(this);
    };
    // A module with one SIMD instruction (v128.const): whether this engine
    // has WebAssembly SIMD.
    const simd = [0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 22, 1, 20, 0, 253, 12,
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11];
    return {simd: WebAssembly.validate(new Uint8Array(simd)), userAgent: navigator.userAgent};
}

// The bytes of the Blob behind a saved link, read in the page.
async function blobBytes(url) {
    const blob = window.raw2bmpSeen.blobs.get(url);
    if (!blob) throw new Error(`no Blob behind ${url}`);
    const dataUrl = await new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
    });
    return dataUrl.slice(dataUrl.indexOf(",") + 1);
}

async function checkPage(session, url, label, downloads) {
    await session.navigate(url);
    assert.match(await session.title(), /raw2bmp/);
    const engine = await session.execute(instrument);
    assert.equal(engine.simd, !noSimd, `WebAssembly SIMD ${noSimd ? "still on" : "off"} in ${engine.userAgent}`);
    assert.match(await session.execute(() => document.getElementById("privacy").textContent),
                 /never leave this computer/);
    const policy = await session.execute(
        () => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    assert.match(policy, /default-src 'none'/);

    // The next save: the name and bytes the page hands the browser, and the
    // same bytes in the browser's download folder under that name.
    async function nextSave(start) {
        const before = await session.execute(() => window.raw2bmpSeen.saved.length);
        await start();
        const saved = await session.waitFor((n) => window.raw2bmpSeen.saved[n], "a save", 60000, before);
        const bytes = Buffer.from(await session.executeAsync(blobBytes, saved.url), "base64");
        const file = path.join(downloads, saved.name);
        for (const end = Date.now() + 60000;; await sleep(100)) {
            if (fs.existsSync(file) && fs.readFileSync(file).equals(bytes)) break;
            assert.ok(Date.now() < end, `${label}: ${saved.name} not saved in the download folder as handed over`);
        }
        fs.rmSync(file);  // the next save of this name must be seen arriving
        return {name: saved.name, bytes};
    }

    await session.chooseFiles("#choose-files", inputs.map((i) => i.path));
    await session.waitFor(() => document.querySelectorAll("#files li.ready, #files li.rejected").length === 3,
                          "three files converted");
    assert.match(await session.execute(() => document.getElementById("progress-text").textContent),
                 /Converted 3 of 3/);
    const listed = await session.execute(listedFiles);
    for (let i = 0; i < 2; ++i) {
        assert.ok(listed[i].ready, `${label}: ${inputs[i].name} not converted: ${listed[i].text}`);
        assert.deepEqual(listed[i].thumbnail, [160, 120]);
        assert.deepEqual(listed[i].links, [inputs[i].bmpName]);
    }
    checkWrongSize(listed[2]);

    // Every link, plainly and then with "Interpolate colours" (ticked as
    // the page starts).
    assert.equal(await session.execute(() => document.getElementById("interpolate").checked), true);
    for (const interpolated of [false, true]) {
        await session.click("#interpolate");
        for (let i = 0; i < 2; ++i) {
            const got = await nextSave(() => session.click(`#files li:nth-child(${i + 1}) a[download]`));
            checkSavedBmp(got, inputs[i], interpolated, label);
        }
    }

    // The ZIP, with "Interpolate colours" still on: the two pictures, dated.
    checkPicturesZip(await nextSave(() => session.click("#save-zip")), path.join(work, `${label}.zip`), inputs);
    assert.match(await session.execute(() => document.getElementById("zip-status").textContent),
                 /Saved 2 pictures in one ZIP/);

    // "Save as" JPEG and PNG, each control set as a user sets it.
    const set = (id, value) => session.execute(setControl, id, value);
    if (await session.execute(() => document.querySelector('#format option[value="jpeg"]') !== null)) {
        await checkSaveAs({work, label: `webkit-${label}`, inputs, set,
                           save: (css) => nextSave(() => session.click(css))});
    } else {
        console.log(`# ${label}: a page built without the codecs, BMP alone`);
    }

    const seen = await session.execute(() => ({refused: window.raw2bmpSeen.refused,
                                                errors: window.raw2bmpSeen.errors}));
    assert.deepEqual(seen.refused, [], `${label}: refused by the policy`);
    assert.deepEqual(seen.errors, [], `${label}: errors on the page`);
    console.log(`ok - ${label}${noSimd ? ", WebAssembly SIMD off" : ""}: ${url} (${engine.userAgent})`);
}

// A port nothing listens on now, for the driver.
async function freePort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const {port} = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

// Xvfb on the first free display; its number comes back on -displayfd.
async function startDisplay(children) {
    const xvfb = childProcess.spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                    {stdio: ["ignore", "ignore", "pipe", "pipe"]});
    children.push(xvfb);
    let log = "";
    xvfb.stderr.on("data", (d) => { log += d; });
    const display = await new Promise((resolve, reject) => {
        let text = "";
        xvfb.stdio[3].on("data", (d) => {
            text += d;
            if (text.includes("\n")) resolve(`:${text.trim()}`);
        });
        xvfb.on("error", (error) => reject(new Error(`Xvfb (Debian: xvfb): ${error.message}`)));
        xvfb.on("exit", (code) => reject(new Error(`Xvfb stopped (${code}): ${log}`)));
    });
    return display;
}

async function main() {
    const page = path.resolve(pagePath);
    // The page's own server, and the browser's proxy: any request for
    // another host reaches it and is kept as a stranger.
    const strangers = [];
    const server = http.createServer((request, response) => {
        const target = new URL(request.url, `http://${request.headers.host}`);
        const ours = target.host === `127.0.0.1:${server.address().port}`;
        if (!ours) strangers.push(target.href);
        if (!ours || (target.pathname !== "/" && target.pathname !== "/index.html")) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
        fs.createReadStream(page).pipe(response);
    });
    server.on("connect", (request, socket) => {
        strangers.push(`CONNECT ${request.url}`);
        socket.destroy();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;

    // The browser's home: its download folder (as a desktop names it), its
    // caches and settings, none of the user's.
    const home = path.join(work, "home");
    const downloads = path.join(home, "Downloads");
    fs.mkdirSync(path.join(home, ".config"), {recursive: true});
    fs.mkdirSync(downloads);
    fs.writeFileSync(path.join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');

    const children = [];
    let session;
    try {
        const display = await startDisplay(children);
        const env = {...process.env, DISPLAY: display, HOME: home};
        for (const name of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "WAYLAND_DISPLAY"]) delete env[name];
        if (noSimd) env.JSC_useWasmSIMD = "0";  // JavaScriptCore's options come from JSC_<name>
        const port = await freePort();
        const driver = childProcess.spawn(driverPath, [`--port=${port}`], {env, stdio: ["ignore", "pipe", "pipe"]});
        children.push(driver);
        let driverError = null;
        driver.on("error", (error) => { driverError = error; });
        let driverLog = "";
        driver.stdout.on("data", (d) => { driverLog += d; });
        driver.stderr.on("data", (d) => { driverLog += d; });
        const driverUrl = `http://127.0.0.1:${port}`;
        for (const end = Date.now() + 30000;; await sleep(100)) {
            const status = await Session.request("GET", `${driverUrl}/status`).catch(() => null);
            if (status && status.ready) break;
            if (driverError) throw new Error(`${driverPath} (Debian: webkit2gtk-driver): ${driverError.message}`);
            assert.ok(Date.now() < end, `WebKitWebDriver did not start: ${driverLog}`);
        }
        session = await Session.start(driverUrl, {
            "timeouts": {script: 120000, pageLoad: 60000, implicit: 0},
            "webkitgtk:browserOptions": {binary: browserPath, args: ["--automation", `--proxy=${origin}`]},
        });
        await checkPage(session, `${origin}/`, "http", downloads);
        await checkPage(session, "file://" + page, "file", downloads);
        assert.deepEqual(strangers, [], "requests to other hosts");
    } finally {
        if (session) await session.close().catch(() => {});
        for (const child of children.reverse()) child.kill();
        server.close();
        fs.rmSync(work, {recursive: true, force: true});
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
