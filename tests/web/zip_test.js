// The page's ZIP writer past 4 GiB, where its archives become ZIP64: three
// entries of 2.5 GB each (the data left as holes of a sparse file; only the
// records are written), read back by Python's zipfile, which must find
// every entry at its offset, with its size, name and dates, through the
// ZIP64 end record, its locator and the entries' ZIP64 extra fields.  And
// archiveBytes, which the page uses to choose where the archive is built,
// must be the size written, small and large.
//
//   node zip_test.js
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const Raw2bmpZip = require("../../src/web/zip.js");

// A sink into a file at increasing offsets; data parts (anything with a
// size but no bytes of its own here) are skipped over, leaving holes.
function sparseSink(fd) {
    let at = 0;
    return {
        write: async (part) => {
            if (part instanceof Uint8Array) {
                fs.writeSync(fd, part, 0, part.length, at);
                at += part.length;
            } else {
                at += part.size;
            }
        },
        get length() { return at; },
    };
}

async function writeArchive(file, entries) {
    const fd = fs.openSync(file, "w");
    const sink = sparseSink(fd);
    const zip = Raw2bmpZip.writer(sink);
    for (const e of entries) await zip.add({...e, data: {size: e.size}});
    await zip.finish();
    fs.ftruncateSync(fd, sink.length);
    fs.closeSync(fd);
    return sink.length;
}

// zipfile's view: every entry's name, size, offset, DOS date and time, and
// that its local header is where the central directory says (zipfile
// checks the signature and the name when it opens an entry).
function readBack(file) {
    const script = String.raw`
import json, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        with z.open(info) as f:
            pass
        out.append({"name": info.filename, "size": info.file_size, "offset": info.header_offset,
                    "dos": list(info.date_time), "crc": info.CRC})
print(json.dumps(out))
`;
    const run = childProcess.spawnSync("/usr/bin/python3", ["-c", script, file], {encoding: "utf8"});
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
}

async function main() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "raw2bmp-zip-"));
    try {
        const modified = new Date(2009, 4, 17, 14, 3, 58).getTime();  // local time, as the DOS fields hold it
        const small = [{name: "DCIM/100KODAK/YRGB0001.bmp", crc: 0x12345678, size: 18221880, modified}];
        const large = ["a", "b", "c"].map((n, i) => ({name: `${n}.bmp`, crc: i + 1, size: 2.5e9, modified}));
        for (const [label, entries] of [["small", small], ["ZIP64", large]]) {
            const file = path.join(work, `${label}.zip`);
            const written = await writeArchive(file, entries);
            assert.equal(Raw2bmpZip.archiveBytes(entries), written, `${label}: archiveBytes`);
            const got = readBack(file);
            let offset = 0;
            for (let i = 0; i < entries.length; ++i) {
                assert.equal(got[i].name, entries[i].name, label);
                assert.equal(got[i].size, entries[i].size, label);
                assert.equal(got[i].crc, entries[i].crc, label);
                assert.equal(got[i].offset, offset, `${label}: offset of ${entries[i].name}`);
                assert.deepEqual(got[i].dos, [2009, 5, 17, 14, 3, 58], label);
                offset += 30 + Buffer.byteLength(entries[i].name) + 9 + entries[i].size;
            }
            assert.equal(got.length, entries.length, label);
            if (label === "ZIP64") assert.ok(offset > 2 ** 32, "the large archive reaches past 4 GiB");
        }
        // The DOS fields' limits: before 1980 and after 2107.
        assert.deepEqual(Raw2bmpZip.dosDateTime(new Date(1975, 0, 1).getTime()), {date: (1 << 5) | 1, time: 0});
        assert.equal(Raw2bmpZip.dosDateTime(new Date(2200, 0, 1).getTime()).date >> 9, 127);
        console.log("ok - ZIP and ZIP64 archives read back");
    } finally {
        fs.rmSync(work, {recursive: true, force: true});
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
