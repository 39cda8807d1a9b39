// The page: chooses files, lists them, and has the worker convert them one
// at a time.  It keeps the chosen File objects, and of the pictures only
// the ones made last, within kKeptBytes: each file is converted when
// chosen (its thumbnail shows that it converts, and its picture is kept,
// so that a click on its link saves it at once), and again when it is
// saved if that picture was released or made with other settings ("Save
// as", the JPEG's quality, "Interpolate colours") than those of that
// moment.
"use strict";

(() => {
    const kZipInMemoryLimit = 1024 * 1024 * 1024;  // larger archives go to a file the user picks
    const kKeptBytes = 40 * 1024 * 1024;  // two of the largest BMPs (18.2 MB each), or PNGs
    // As the worker says it, for a file it can no longer read.
    const kChangedOnDisk = "the file was changed or deleted after it was chosen; choose it again";

    const $ = (id) => document.getElementById(id);
    const list = $("files"), progress = $("progress"), progressText = $("progress-text");
    const interpolate = $("interpolate"), zipButton = $("save-zip"), zipStatus = $("zip-status");
    const clearButton = $("clear");
    const formatBox = $("format"), qualityBox = $("quality"), qualityLabel = $("quality-label");

    // The settings of the moment: {flags, format, quality} as the worker
    // takes them, and the key by which a kept picture is known as made
    // with them (a JPEG's picture does not depend on "Interpolate colours":
    // it keeps the camera's own chroma).
    const kExtensions = {bmp: ".bmp", jpeg: ".jpg", png: ".png"};
    const kTypes = {bmp: "image/bmp", jpeg: "image/jpeg", png: "image/png"};
    const kDefaultQuality = 92;
    function qualityOf() {
        const n = Math.round(Number(qualityBox.value));
        return Number.isFinite(n) && qualityBox.value.trim() !== "" ? Math.min(100, Math.max(1, n))
                                                                     : kDefaultQuality;
    }
    function currentSettings() {
        const format = formatBox.value;
        return {flags: interpolate.checked ? 1 : 0, format, quality: format === "jpeg" ? qualityOf() : undefined};
    }
    const keyOf = ({flags, format, quality}) => (format === "jpeg" ? `jpeg q${quality}` : `${format} ${flags}`);

    // The worker, from its source inside this page: a page opened from disk
    // (file://) may not start a worker from a file, but may from a Blob.
    const workerUrl = URL.createObjectURL(new Blob([$("worker-source").textContent], {type: "text/javascript"}));
    const worker = new Worker(workerUrl);

    // One request at a time: the worker holds one file's buffers.
    let nextId = 1;
    const pending = new Map();
    let queue = Promise.resolve();
    worker.onmessage = (event) => {
        if (event.data.refused !== undefined) {
            console.error(`The worker was refused ${event.data.refused}`);
            return;
        }
        const resolve = pending.get(event.data.id);
        pending.delete(event.data.id);
        resolve(event.data);
    };
    // A request that no other one waits behind asks for its BMP as a Blob,
    // made in the worker: it is the file most likely saved next (the last
    // one chosen, or the one whose link was clicked), and its Blob is then
    // ready for a click at once.  The others' BMPs come as ArrayBuffers (see
    // worker.js), of which only a few are kept.
    // A request whose wanted() says no once its turn comes (its file was
    // cleared from the list meanwhile) is not sent: it answers {dropped}.
    let waiting = 0;
    function ask(file, {flags, format, quality}, {thumbnail = false, crc = false, wanted = () => true} = {}) {
        ++waiting;
        const post = (message, transfer) => new Promise((resolve) => {
            const id = nextId++;
            pending.set(id, resolve);
            worker.postMessage({id, ...message}, transfer);
        });
        // A file the worker may not read (WebKit, from file://) is read here
        // and its bytes handed over.
        const run = async () => {
            if (!wanted()) return {ok: false, dropped: true};
            const blob = waiting === 1;
            const reply = await post({file, flags, format, quality, thumbnail, crc, blob}, []);
            if (!reply.unreadable) return reply;
            let bytes;
            try {
                bytes = await file.arrayBuffer();
            } catch (error) {
                // Chromium and WebKit refuse to read a file changed since it
                // was chosen (NotReadableError) or gone (NotFoundError).
                const changed = error.name === "NotReadableError" || error.name === "NotFoundError";
                return {ok: false, message: changed ? kChangedOnDisk : error.message};
            }
            return post({file, bytes, flags, format, quality, thumbnail, crc, blob}, [bytes]);
        };
        const reply = queue.then(run).finally(() => { --waiting; });
        queue = reply.catch(() => {});
        return reply;
    }

    let items = [];  // {file, path, li, message, canvas, link, mode, kept, cleared}
    // chosen and converted count the list's files; ignored the files of a
    // choice or drop that are not pictures (see isAppleDouble).
    let converted = 0, chosen = 0, ignored = 0;

    // The items whose picture is kept (item.kept: {picture, key}, the
    // picture an ArrayBuffer or a Blob, key its settings' keyOf), the one
    // made or saved longest ago first; the oldest are released once the
    // pictures pass kKeptBytes.
    let keptItems = [];
    const bytesOf = (picture) => (picture instanceof Blob ? picture.size : picture.byteLength);
    function keep(item, picture, key) {
        const at = keptItems.indexOf(item);
        if (at >= 0) keptItems.splice(at, 1);
        item.kept = {picture, key};
        keptItems.push(item);
        let bytes = keptItems.reduce((sum, k) => sum + bytesOf(k.kept.picture), 0);
        while (bytes > kKeptBytes && keptItems.length > 1) {
            const old = keptItems.shift();
            bytes -= bytesOf(old.kept.picture);
            old.kept = null;
        }
    }
    const blobOf = (picture, format) =>
        (picture instanceof Blob ? picture : new Blob([picture], {type: kTypes[format]}));

    // The bar shows only once there is work; the words also say what was
    // left out.
    const counted = (n, one, many) => `${grouped(n)} ${n === 1 ? one : many}`;
    function showProgress() {
        progress.hidden = chosen === 0;
        progress.max = Math.max(1, chosen);
        progress.value = converted;
        const parts = [];
        if (chosen > 0) parts.push(`Converted ${converted} of ${chosen} files.`);
        if (ignored > 0) {
            parts.push(`${counted(ignored, "file", "files")} ignored: names starting with “._” are ` +
                       "not pictures but notes that a Mac leaves beside each file it has seen.");
        }
        progressText.textContent = parts.join(" ");
        clearButton.disabled = chosen === 0 && ignored === 0;
    }

    // YRGB0001.RAW -> YRGB0001.bmp (.jpg, .png)
    function pictureNameOf(name, format) {
        return (/\.raw$/i.test(name) ? name.slice(0, -4) : name) + kExtensions[format];
    }

    const grouped = (n) => n.toLocaleString("en-US");

    function describeSizes(modes) {
        return modes.map((m) => `${grouped(m.rawBytes)} bytes (${m.camera} ${m.width} × ${m.height})`).join(", ");
    }

    // A picture saved through a link of its own, with the settings of the
    // click: the kept one if it was made with them, else converted now;
    // handed to the browser through a short-lived Blob URL, released again.
    // The Blob URLs of those saves not yet released: Clear releases them
    // at once.
    const saveUrls = new Set();
    async function save(item, link) {
        const clicked = performance.now();
        const settings = currentSettings();
        const key = keyOf(settings);
        let picture;
        if (item.kept !== null && item.kept.key === key) {
            picture = item.kept.picture;
        } else {
            link.classList.add("busy");
            const reply = await ask(item.file, settings, {wanted: () => !item.cleared});
            link.classList.remove("busy");
            if (item.cleared) return;
            if (!reply.ok) {
                item.message.textContent = `Could not convert: ${reply.message}.`;
                return;
            }
            picture = reply.picture;
        }
        const blob = blobOf(picture, settings.format);
        keep(item, blob, key);
        const url = URL.createObjectURL(blob);
        measure(`saved ${item.path}`, clicked);
        const a = document.createElement("a");
        a.href = url;
        a.download = pictureNameOf(item.file.name, settings.format);
        document.body.append(a);
        a.click();
        a.remove();
        saveUrls.add(url);
        setTimeout(() => {
            if (saveUrls.delete(url)) URL.revokeObjectURL(url);
        }, 60000);
    }

    // Each file's times are kept as performance measures ("converted PATH",
    // "saved PATH"), for anyone who wants to know (the benchmark reads them).
    // A browser whose measure() takes no start time (before 2020) keeps none,
    // and converts all the same.
    function measure(name, start) {
        try {
            performance.measure(name, {start});
        } catch (error) {
            // no measure of this time
        }
    }

    function addItem(file, path, chosenAt) {
        const li = document.createElement("li");
        const canvas = document.createElement("canvas");
        canvas.width = 160;
        canvas.height = 120;
        const text = document.createElement("div");
        const title = document.createElement("div");
        title.className = "name";
        title.textContent = path;
        const message = document.createElement("div");
        message.className = "message";
        message.textContent = "Waiting…";
        text.append(title, message);
        li.append(canvas, text);
        list.append(li);
        const item = {file, path, li, message, canvas, link: null, mode: null, kept: null, cleared: false};
        items.push(item);
        ++chosen;
        showProgress();
        ask(file, currentSettings(), {thumbnail: true, wanted: () => !item.cleared}).then((reply) => {
            if (item.cleared) return;
            measure(`converted ${path}`, chosenAt);
            ++converted;
            showProgress();
            if (!reply.ok) {
                li.classList.add("rejected");
                canvas.remove();
                message.textContent = reply.unknownSize
                    ? `${file.name} is ${grouped(reply.size)} bytes, a size no camera mode has: not converted. ` +
                          `Accepted sizes: ${describeSizes(reply.modes)}.`
                    : `Could not convert: ${reply.message}.`;
                return;
            }
            item.mode = reply.mode;
            keep(item, reply.picture, keyOf(reply));
            const {width, height, rgba} = reply.thumbnail;
            canvas.width = width;
            canvas.height = height;
            canvas.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
            message.textContent = `${reply.mode.camera}, ${reply.mode.width} × ${reply.mode.height}. `;
            const link = document.createElement("a");
            link.href = "#";
            item.link = link;
            nameLink(item);
            link.addEventListener("click", (event) => {
                event.preventDefault();
                save(item, link);
            });
            message.append(link);
            li.classList.add("ready");
            zipButton.disabled = zipping;
        });
    }

    // A link says the name its picture is saved under, in the format of
    // the moment.
    function nameLink(item) {
        const name = pictureNameOf(item.file.name, formatBox.value);
        item.link.download = name;
        item.link.textContent = `Save ${name}`;
    }

    // "Save as": the links renamed, JPEG's quality shown for JPEG alone,
    // and a quality out of range brought into it.  A page built without
    // the codecs has BMP alone, and says nothing of formats.
    function showFormat() {
        qualityLabel.hidden = formatBox.value !== "jpeg";
        for (const item of items) if (item.link !== null) nameLink(item);
    }
    formatBox.addEventListener("change", showFormat);
    qualityBox.addEventListener("change", () => { qualityBox.value = String(qualityOf()); });
    if (formatBox.options.length === 1) {
        formatBox.parentElement.hidden = true;
        $("format-hint").hidden = true;
    }
    showFormat();

    // Files of a drop: folders are walked, every file below them taken with
    // its path.  Chrome and Edge give each dropped item's handle
    // (getAsFileSystemHandle): their entries (webkitGetAsEntry) fail with an
    // EncodingError on a page opened from disk.  Firefox and Safari give
    // entries.
    async function handlesOf(handle, prefix, out) {
        if (handle.kind === "file") {
            out.push({file: await handle.getFile(), path: prefix + handle.name});
        } else {
            for await (const child of handle.values()) await handlesOf(child, prefix + handle.name + "/", out);
        }
    }

    async function entriesOf(entry, prefix, out) {
        if (entry.isFile) {
            const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
            out.push({file, path: prefix + file.name});
        } else if (entry.isDirectory) {
            const reader = entry.createReader();
            for (;;) {
                const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
                if (batch.length === 0) break;
                for (const child of batch) await entriesOf(child, prefix + entry.name + "/", out);
            }
        }
    }

    // "._NAME": the AppleDouble file in which macOS keeps what a FAT or
    // exFAT card cannot hold of NAME (its Finder details, 4 KB), written
    // beside every file a Mac has seen there.  Not a picture: counted as
    // ignored, not listed (its name would sort it before every picture).
    const isAppleDouble = (file) => file.name.startsWith("._");

    // The files of one choice or drop in the order of their paths: a card's
    // pictures as they were taken (the camera numbers them), whatever order
    // the system lists a folder in.
    function addFiles(files, chosenAt) {
        const pictures = files.filter(({file}) => !isAppleDouble(file));
        ignored += files.length - pictures.length;
        pictures.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
        for (const {file, path} of pictures) addItem(file, path, chosenAt);
        showProgress();
    }

    // Beside each button, what its last choice was: the files (their
    // number, or the one file's name), or the folder's name.
    const filesChosen = $("files-chosen"), folderChosen = $("folder-chosen");
    function describeFiles(files) {
        return files.length === 1 ? `${files[0].name} chosen` : `${counted(files.length, "file", "files")} chosen`;
    }
    function describeFolder(files) {
        if (files.length === 0) return "That folder holds no files";
        const folder = files[0].webkitRelativePath.split("/")[0];
        return `Folder “${folder}” chosen: ${counted(files.length, "file", "files")}`;
    }
    const fromInput = (input, shown, describe) => (event) => {
        const files = [...input.files];
        shown.textContent = describe(files);
        addFiles(files.map((file) => ({file, path: file.webkitRelativePath || file.name})), event.timeStamp);
        input.value = "";
    };
    $("choose-files").addEventListener("change", fromInput($("choose-files"), filesChosen, describeFiles));
    $("choose-folder").addEventListener("change", fromInput($("choose-folder"), folderChosen, describeFolder));

    // Clear: the list emptied, its kept BMPs and Blob URLs let go of, and
    // its files' conversions still waiting not made.  A ZIP being built
    // is finished all the same.
    clearButton.addEventListener("click", () => {
        for (const item of items) item.cleared = true;
        items = [];
        keptItems = [];
        for (const url of saveUrls) URL.revokeObjectURL(url);
        saveUrls.clear();
        list.replaceChildren();
        converted = chosen = ignored = 0;
        filesChosen.textContent = folderChosen.textContent = "";
        if (!zipping) {
            zipButton.disabled = true;
            zipStatus.textContent = "";
        }
        showProgress();
    });

    const zone = $("drop-zone");
    zone.addEventListener("dragover", (event) => {
        event.preventDefault();
        zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", async (event) => {
        event.preventDefault();
        const droppedAt = event.timeStamp;
        zone.classList.remove("over");
        const items = [...event.dataTransfer.items].filter((i) => i.kind === "file");
        if (items.length > 0 && items[0].getAsFileSystemHandle) {
            // Every handle asked for before the first await: the drop's items
            // are gone once this handler has returned.
            const handles = items.map((i) => i.getAsFileSystemHandle());
            const out = [];
            for (const handle of handles) await handlesOf(await handle, "", out);
            addFiles(out, droppedAt);
            return;
        }
        const entries = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
        if (entries.every((e) => e !== null)) {
            const out = [];
            for (const entry of entries) await entriesOf(entry, "", out);
            addFiles(out, droppedAt);
        } else {
            addFiles([...event.dataTransfer.files].map((file) => ({file, path: file.name})), droppedAt);
        }
    });

    // Names inside the archive: the file's path with the format's
    // extension, a number added where two paths would meet.
    function entryNames(ready, format) {
        const taken = new Set();
        const extension = kExtensions[format];
        return ready.map((item) => {
            const base = pictureNameOf(item.path, format);
            let name = base;
            for (let n = 2; taken.has(name.toLowerCase()); ++n) {
                name = `${base.slice(0, -extension.length)} (${n})${extension}`;
            }
            taken.add(name.toLowerCase());
            return name;
        });
    }

    // An error's words, as one clause of a sentence.
    const reasonOf = (error) => String(error && error.message ? error.message : error).replace(/\.$/, "");

    // The most bytes a picture of mode takes in format, as raw2bmp-card
    // bounds it (src/pictures): a JPEG its BMP's size, a PNG that, 1/128
    // more and 64 KiB.
    function boundOf(mode, format) {
        if (format !== "png") return mode.bmpBytes;
        return mode.bmpBytes + Math.ceil(mode.bmpBytes / 128) + 65536;
    }

    // The ZIP of the files ready at the click, every entry made with the
    // settings of the click (they may be changed while it is built).  Its
    // size before anything is converted is a bound for JPEG and PNG.
    async function saveZip(ready, settings) {
        const names = entryNames(ready, settings.format);
        const bytes = Raw2bmpZip.archiveBytes(ready.map((item, i) => ({name: names[i],
                                                                       size: boundOf(item.mode, settings.format)})));
        // Where the archive goes: write(part) in order, then finish(); or
        // discard() when it cannot be whole.
        let sink, finish, discard, where;
        if (bytes <= kZipInMemoryLimit) {
            let parts = [];
            sink = {write: async (part) => { parts.push(part); }};
            finish = async () => {
                const zip = new Blob(parts, {type: "application/zip"});
                parts = [];
                // A browser out of room for Blobs makes one that cannot be
                // read (NotReadableError), whose download would stop at once.
                try {
                    await zip.slice(zip.size - 1).arrayBuffer();
                } catch (error) {
                    throw new Error(`the browser could not hold its ${grouped(Math.ceil(zip.size / 1048576))} MB`);
                }
                const url = URL.createObjectURL(zip);
                const a = document.createElement("a");
                a.href = url;
                a.download = "raw2bmp-pictures.zip";
                document.body.append(a);
                a.click();
                a.remove();
                setTimeout(() => URL.revokeObjectURL(url), 60000);
            };
            discard = async () => { parts = []; };
            where = "No ZIP was saved.";
        } else if (window.showSaveFilePicker) {
            let handle;
            try {
                handle = await window.showSaveFilePicker({suggestedName: "raw2bmp-pictures.zip"});
            } catch (error) {
                return;  // the user chose no file
            }
            where = `Nothing was written into ${handle.name}.`;
            let stream;
            try {
                stream = await handle.createWritable();
            } catch (error) {
                zipStatus.textContent = `Could not write the ZIP: ${reasonOf(error)}. ${where}`;
                return;
            }
            // The browser writes into a file of its own beside the chosen
            // one, which takes its place only when the stream is closed;
            // aborting the stream throws it away, and the chosen file keeps
            // what it held.
            sink = {write: (part) => stream.write(part)};
            finish = () => stream.close();
            discard = () => stream.abort();
        } else {
            const each = Math.max(...ready.map((item) => boundOf(item.mode, settings.format)));
            zipStatus.textContent = `This ZIP would be ${grouped(Math.ceil(bytes / 1048576))} MB; this browser can ` +
                `build one of up to 1 GB only. Choose at most ${Math.floor(kZipInMemoryLimit / each)} ` +
                `files at a time (reload the page to start again).`;
            return;
        }
        zipButton.disabled = true;
        try {
            const zip = Raw2bmpZip.writer(sink);
            for (let i = 0; i < ready.length; ++i) {
                zipStatus.textContent = `Adding ${i + 1} of ${ready.length} to the ZIP…`;
                const reply = await ask(ready[i].file, settings, {crc: true});
                if (!reply.ok) {
                    await discard();
                    zipStatus.textContent = `Could not convert ${ready[i].path}: ${reply.message}. ${where}`;
                    return;
                }
                await zip.add({name: names[i], crc: reply.crc, size: reply.size,
                               modified: ready[i].file.lastModified,
                               data: blobOf(reply.picture, settings.format)});
            }
            await zip.finish();
            await finish();
            zipStatus.textContent = `Saved ${ready.length} pictures in one ZIP.`;
        } catch (error) {
            // A write refused (a full disk, a file taken away): the part
            // written is thrown away, and the page says so.
            await discard().catch(() => {});
            zipStatus.textContent = `Could not write the ZIP: ${reasonOf(error)}. ${where}`;
        }
    }

    // One ZIP at a time: the button stays off while one is built (files
    // chosen meanwhile convert all the same), and a click while the picker
    // is still open does nothing.
    let zipping = false;
    zipButton.addEventListener("click", async () => {
        const ready = items.filter((item) => item.mode !== null);
        if (ready.length === 0 || zipping) return;
        zipping = true;
        try {
            await saveZip(ready, currentSettings());
        } finally {
            zipping = false;
            zipButton.disabled = !items.some((item) => item.mode !== null);
        }
    });
})();
