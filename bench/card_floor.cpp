// card_floor: the least a whole-card conversion must do, run the way
// raw2bmp-card runs.  Walks CARD, and for every RAW file (a ".raw" name in
// any case, of a size some mode has), on N threads at once: reads it whole,
// writes as many bytes as its BMP has into a new file below TARGET (in the
// same folders) in 128 KiB writes, gives it the RAW's modification time and
// renames it into place without replacing.  It converts nothing.  The card
// benchmark compares raw2bmp-card with it.
//
// With -f jpeg, png or tiff, the least a card to that format must do: the
// RAW read whole, its planes (JPEG, encoded by TurboJPEG's
// tjCompressFromYUVPlanes at quality 92 in the camera's sampling) or its
// pixels (PNG through libpng, TIFF through libtiff, with the levels and
// filters raw2bmp-card uses) encoded from memory, the file written in one
// piece, dated and renamed; no metadata, no record, no checks.
//
//   card_floor [-f FORMAT] -j N CARD TARGET
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/raw2bmp.h"
#include "floor_io.h"
#if defined(RAW2BMP_FLOOR_CODECS)
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#endif

namespace fs = std::filesystem;

namespace {

struct Job {
    fs::path raw;
    fs::path bmp;
    std::int64_t bmpBytes;
    const raw2bmp_mode* mode;
};

enum class Format { Bmp, Jpeg, Png, Tiff };

bool isRaw(const fs::path& name) {
    std::string extension = name.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == ".raw";
}

#if defined(RAW2BMP_FLOOR_CODECS)
void pngWrite(png_structp png, png_bytep bytes, png_size_t count) {
    std::vector<unsigned char>& out = *static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out.insert(out.end(), bytes, bytes + count);
}
void pngFlush(png_structp) {}

// The picture of raw (the whole RAW file) in format, in memory; false on a
// failure.
bool encode(const Job& job, Format format, const std::vector<unsigned char>& raw, std::vector<unsigned char>& out,
            const fs::path& file) {
    const raw2bmp_mode& mode = *job.mode;
    const std::size_t w = static_cast<std::size_t>(mode.width), h = static_cast<std::size_t>(mode.height);
    if (format == Format::Jpeg) {
        const std::size_t chroma =
            static_cast<std::size_t>(mode.chroma_width) * static_cast<std::size_t>(mode.chroma_height);
        std::vector<unsigned char> samples(w * h + 2 * chroma);
        const raw2bmp_planes planes{
            samples.data(),    mode.width, w * h, samples.data() + w * h, samples.data() + w * h + chroma,
            mode.chroma_width, chroma};
        if (raw2bmp_to_planes(raw.data(), raw.size(), &planes) != RAW2BMP_OK) return false;
        const unsigned char* rows[3] = {planes.y, planes.cb, planes.cr};
        const int strides[3] = {mode.width, mode.chroma_width, mode.chroma_width};
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const int status =
            tjCompressFromYUVPlanes(handle, rows, mode.width, strides, mode.height,
                                    mode.layout == RAW2BMP_PLANAR ? TJSAMP_420 : TJSAMP_422, &jpeg, &size, 92, 0);
        if (status == 0) out.assign(jpeg, jpeg + size);
        tjFree(jpeg);
        tjDestroy(handle);
        return status == 0;
    }
    std::vector<unsigned char> pixels(w * h * 3);
    if (raw2bmp_to_pixels(raw.data(), raw.size(), RAW2BMP_RGB, pixels.data(), pixels.size(),
                          static_cast<std::ptrdiff_t>(w * 3)) != RAW2BMP_OK)
        return false;
    if (format == Format::Png) {
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png)) != 0) {
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_set_write_fn(png, &out, pngWrite, pngFlush);
        png_set_IHDR(png, info, mode.width, mode.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 3);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_write_info(png, info);
        for (std::size_t y = 0; y < h; ++y) png_write_row(png, pixels.data() + y * w * 3);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return true;
    }
    // TIFF: libtiff writes the file itself, Deflate at level 3 (libdeflate's,
    // where libtiff has it, as Debian's does) with the predictor, strips of
    // 16 rows.
    TIFF* tiff = TIFFOpen(file.c_str(), "wl");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 3);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    bool ok = true;
    for (std::size_t top = 0, strip = 0; ok && top < h; top += 16, ++strip) {
        const std::size_t rows = h - top < 16 ? h - top : 16;
        ok = TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(strip), pixels.data() + top * w * 3,
                                   static_cast<tmsize_t>(rows * w * 3)) >= 0;
    }
    TIFFClose(tiff);
    return ok;
}
#endif

// One picture in format: the RAW read whole, encoded in memory, written in
// one piece (TIFF: by libtiff), dated and renamed.
bool encodeOne(const Job& job, Format format) {
#if defined(RAW2BMP_FLOOR_CODECS)
    const int in = open(job.raw.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat status;
    fstat(in, &status);
    std::vector<unsigned char> raw(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    for (ssize_t n; got < raw.size() && (n = read(in, raw.data() + got, raw.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    close(in);
    if (got != raw.size()) return false;
    std::error_code error;
    fs::create_directories(job.bmp.parent_path(), error);
    std::string name = ".";
    name.append(job.bmp.filename().string()).append(".floor");
    const std::string temporary = (job.bmp.parent_path() / name).string();
    std::vector<unsigned char> out;
    bool ok = encode(job, format, raw, out, temporary);
    int file = -1;
    if (ok && format != Format::Tiff) {
        file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ok = file >= 0 && floor_io::writeAll(file, out.data(), out.size());
    } else if (ok) {
        file = open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
        ok = file >= 0;
    }
    if (file >= 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
        futimens(file, times);
        ok = close(file) == 0 && ok;
    }
    ok = ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, job.bmp.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
#else
    (void)job, (void)format;
    return false;
#endif
}

bool copyOne(const Job& job, unsigned char* buffer) {
    const int in = open(job.raw.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat status;
    fstat(in, &status);
    const unsigned long long checksum = floor_io::readWhole(in, buffer);
    close(in);
    std::error_code error;
    fs::create_directories(job.bmp.parent_path(), error);
    std::string name = ".";
    name.append(job.bmp.filename().string()).append(".floor");
    const std::string temporary = (job.bmp.parent_path() / name).string();
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) return false;
    bool ok = floor_io::writeBatches(out, buffer, job.bmpBytes, checksum);
    const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    futimens(out, times);
    ok = close(out) == 0 && ok;
    ok = ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, job.bmp.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    Format format = Format::Bmp;
    const char* extension = ".bmp";
    if (argc == 7 && std::strcmp(argv[1], "-f") == 0) {
        const std::string name = argv[2];
        format = name == "jpeg" ? Format::Jpeg : name == "png" ? Format::Png : name == "tiff" ? Format::Tiff : format;
        extension = name == "jpeg" ? ".jpg" : name == "png" ? ".png" : name == "tiff" ? ".tif" : "";
        argc -= 2, argv += 2;
    }
    if (argc != 5 || std::strcmp(argv[1], "-j") != 0 || std::atoi(argv[2]) < 1 || *extension == '\0') {
        std::printf("Usage: card_floor [-f bmp|jpeg|png|tiff] -j N CARD TARGET\n");
        return 2;
    }
#if !defined(RAW2BMP_FLOOR_CODECS)
    if (format != Format::Bmp) {
        std::printf("card_floor: built without libturbojpeg, libpng and libtiff\n");
        return 2;
    }
#endif
    const unsigned jobs = static_cast<unsigned>(std::atoi(argv[2]));
    const fs::path card = argv[3];
    const fs::path target = argv[4];
    std::vector<Job> list;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(card)) {
        if (!entry.is_regular_file() || !isRaw(entry.path())) continue;
        const raw2bmp_mode* mode = raw2bmp_detect(static_cast<std::int64_t>(entry.file_size()));
        if (mode == nullptr) continue;
        fs::path bmp = target / entry.path().lexically_relative(card);
        bmp.replace_extension(extension);
        list.push_back({entry.path(), bmp, mode->bmp_bytes, mode});
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i)
        threads.emplace_back([&] {
            std::vector<unsigned char> buffer(floor_io::kBatch);
            for (std::size_t index; (index = next.fetch_add(1)) < list.size();)
                if (!(format == Format::Bmp ? copyOne(list[index], buffer.data()) : encodeOne(list[index], format)))
                    failed = true;
        });
    for (std::thread& thread : threads) thread.join();
    if (failed) std::printf("card_floor: some files failed\n");
    return failed ? 1 : 0;
}
