// ZIP archives of BMP files, written front to back into any sink: an
// array of Blob parts (a ZIP built in memory) or a file the user picked
// (FileSystemWritableFileStream).  Entries are stored, not compressed, each
// with its CRC-32 computed beside the conversion.
//
// Each entry is dated with its RAW file's modification time, the only
// capture date these files have, twice: in the DOS time and date fields
// (local time, 2-second steps, 1980 to 2107, as every unzip reads them) and
// in the extended-timestamp extra field 0x5455 (Unix seconds, UTC), which
// Info-ZIP's unzip, 7-Zip and Python prefer where present.
//
// An archive whose entries start beyond 4 GiB - 1, or whose central
// directory does, is a ZIP64 archive: such entries carry their offset in a
// ZIP64 extra field (0x0001), and the end of the central directory is
// preceded by the ZIP64 end record and its locator.  Every BMP is far
// below 4 GiB, so the sizes themselves always fit their 32-bit fields.
"use strict";

const Raw2bmpZip = (() => {
    const kMax32 = 0xffffffff;
    const kUtf8Names = 0x0800;  // general purpose flag bit 11: names in UTF-8

    // Little-endian fields into a byte array.
    function fields(byteCount) {
        const bytes = new Uint8Array(byteCount);
        const view = new DataView(bytes.buffer);
        let at = 0;
        const put = {
            u16(v) { view.setUint16(at, v, true); at += 2; return put; },
            u32(v) { view.setUint32(at, v >>> 0, true); at += 4; return put; },
            u64(v) {
                view.setUint32(at, v % 4294967296, true);
                view.setUint32(at + 4, Math.floor(v / 4294967296), true);
                at += 8;
                return put;
            },
            bytes(b) { bytes.set(b, at); at += b.length; return put; },
            done() {
                if (at !== byteCount) throw new Error("ZIP record of the wrong length");
                return bytes;
            },
        };
        return put;
    }

    // The DOS date and time of a moment (milliseconds since 1970) in the
    // local time zone, clamped to the years DOS can hold.
    function dosDateTime(ms) {
        const d = new Date(ms);
        let year = d.getFullYear();
        if (year < 1980) return {date: (1 << 5) | 1, time: 0};  // 1980-01-01 00:00:00
        if (year > 2107) return {date: (127 << 9) | (12 << 5) | 31, time: (23 << 11) | (59 << 5) | 29};
        return {
            date: ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
            time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
        };
    }

    // The Unix time of a moment, as the 32-bit field holds it.
    function unixSeconds(ms) { return Math.min(kMax32, Math.max(0, Math.floor(ms / 1000))); }

    const encoder = new TextEncoder();

    // The bytes a local header takes for a name: the archive's size is
    // known before anything is converted.
    function localHeaderBytes(name) { return 30 + encoder.encode(name).length + 9; }

    // The whole archive's size for entries [{name, size}], as written here.
    function archiveBytes(entries) {
        let total = 0, central = 0;
        for (const e of entries) {
            const offset = total;
            total += localHeaderBytes(e.name) + e.size;
            central += 46 + encoder.encode(e.name).length + 9 + (offset >= kMax32 ? 12 : 0);
        }
        const zip64 = total + central >= kMax32 || entries.length > 0xffff;
        return total + central + (zip64 ? 56 + 20 : 0) + 22;
    }

    // A writer into sink (an async write(Uint8Array | Blob)).
    function writer(sink) {
        const central = [];
        let offset = 0;
        async function emit(part) {
            await sink.write(part);
            offset += part.size !== undefined ? part.size : part.length;
        }
        return {
            // One entry: name (with folders, "/" between them), crc, size,
            // modified (milliseconds since 1970) and data (a Blob).
            async add({name, crc, size, modified, data}) {
                const nameBytes = encoder.encode(name);
                const {date, time} = dosDateTime(modified);
                const start = offset;
                const stamp = fields(9).u16(0x5455).u16(5).bytes([1]).u32(unixSeconds(modified)).done();
                await emit(fields(30 + nameBytes.length + 9)
                               .u32(0x04034b50).u16(10).u16(kUtf8Names).u16(0).u16(time).u16(date)
                               .u32(crc).u32(size).u32(size).u16(nameBytes.length).u16(9)
                               .bytes(nameBytes).bytes(stamp).done());
                await emit(data);
                if (offset - start !== localHeaderBytes(name) + size) throw new Error("ZIP entry of the wrong size");
                central.push({nameBytes, date, time, crc, size, start, stamp});
            },
            async finish() {
                const directoryStart = offset;
                for (const e of central) {
                    const far = e.start >= kMax32;
                    const extra = 9 + (far ? 12 : 0);
                    const record = fields(46 + e.nameBytes.length + extra)
                        .u32(0x02014b50).u16(far ? 45 : 20).u16(far ? 45 : 10).u16(kUtf8Names).u16(0)
                        .u16(e.time).u16(e.date).u32(e.crc).u32(e.size).u32(e.size)
                        .u16(e.nameBytes.length).u16(extra).u16(0).u16(0).u16(0).u32(0)
                        .u32(far ? kMax32 : e.start).bytes(e.nameBytes).bytes(e.stamp);
                    if (far) record.u16(0x0001).u16(8).u64(e.start);
                    await emit(record.done());
                }
                const directoryBytes = offset - directoryStart;
                const count = central.length;
                const zip64 = directoryStart >= kMax32 || offset >= kMax32 || count > 0xffff;
                if (zip64) {
                    const recordStart = offset;
                    await emit(fields(56).u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0)
                                   .u64(count).u64(count).u64(directoryBytes).u64(directoryStart).done());
                    await emit(fields(20).u32(0x07064b50).u32(0).u64(recordStart).u32(1).done());
                }
                await emit(fields(22).u32(0x06054b50).u16(0).u16(0)
                               .u16(zip64 ? 0xffff : count).u16(zip64 ? 0xffff : count)
                               .u32(zip64 ? kMax32 : directoryBytes).u32(zip64 ? kMax32 : directoryStart)
                               .u16(0).done());
            },
        };
    }

    return {writer, archiveBytes, dosDateTime};
})();

if (typeof module !== "undefined") module.exports = Raw2bmpZip;
