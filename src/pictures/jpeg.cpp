// JPEG from the camera's own samples, through libjpeg's raw-data interface
// (jpeg_write_raw_data): the planes go into the DCT as they are, with no
// colour conversion and no chroma resampling, in the sampling the camera
// stored (planar 4:2:0, packed 4:2:2).  The libjpeg API rather than
// TurboJPEG's, since it is the one that cross-builds and runs the same in
// WebAssembly.
#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "pictures/formats.h"
#include "pictures/pictures.h"

namespace pictures {

namespace {

// libjpeg's errors end the encoding here, through longjmp to encodeJpeg's
// setjmp (error_exit must not return), with the message kept.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void errorExit(j_common_ptr common) {
    ErrorManager* manager = reinterpret_cast<ErrorManager*>(common->err);
    (*common->err->format_message)(common, manager->message);
    std::longjmp(manager->jump, 1);
}

void noMessage(j_common_ptr, int) {}

// The destination: the caller's vector, grown first to the room it already
// has (the page's worker reserves all it may take, in a memory that cannot
// grow), then doubled whenever it fills.
struct Destination {
    jpeg_destination_mgr base;
    std::vector<unsigned char>* out;
};

void startDestination(j_compress_ptr compress) {
    Destination* d = reinterpret_cast<Destination*>(compress->dest);
    d->out->resize(std::size_t{1} << 20);
    d->base.next_output_byte = d->out->data();
    d->base.free_in_buffer = d->out->size();
}

boolean emptyDestination(j_compress_ptr compress) {
    Destination* d = reinterpret_cast<Destination*>(compress->dest);
    const std::size_t used = d->out->size();
    d->out->resize(used < d->out->capacity() ? d->out->capacity() : used * 2);
    d->base.next_output_byte = d->out->data() + used;
    d->base.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void endDestination(j_compress_ptr compress) {
    Destination* d = reinterpret_cast<Destination*>(compress->dest);
    d->out->resize(d->out->size() - d->base.free_in_buffer);
}

// The encoding proper, in a function of plain values only, since libjpeg's
// errors leave it by longjmp.
bool encode(const raw2bmp_planes& planes, const raw2bmp_mode& mode, int quality, const unsigned char* exif,
            std::size_t exifBytes, const unsigned char* record, std::size_t recordBytes,
            std::vector<unsigned char>& out, char (&message)[JMSG_LENGTH_MAX]) {
    jpeg_compress_struct compress;
    ErrorManager errors;
    compress.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = errorExit;
    errors.base.emit_message = noMessage;
    errors.message[0] = '\0';
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&compress);
        std::memcpy(message, errors.message, sizeof message);
        return false;
    }
    jpeg_create_compress(&compress);
    Destination destination;
    destination.base.init_destination = startDestination;
    destination.base.empty_output_buffer = emptyDestination;
    destination.base.term_destination = endDestination;
    destination.out = &out;
    compress.dest = &destination.base;
    compress.image_width = static_cast<JDIMENSION>(mode.width);
    compress.image_height = static_cast<JDIMENSION>(mode.height);
    compress.input_components = 3;
    compress.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&compress);  // JFIF, YCbCr, baseline Huffman tables
    jpeg_set_quality(&compress, quality, TRUE);
    compress.raw_data_in = TRUE;
    // Planar files hold one Cb and one Cr for each 2 x 2 pixels, packed ones
    // for each 2 x 1: the luma's sampling factors say so, the chroma's are 1.
    const int luma = mode.layout == RAW2BMP_PLANAR ? 2 : 1;
    compress.comp_info[0].h_samp_factor = 2;
    compress.comp_info[0].v_samp_factor = luma;
    for (int c = 1; c < 3; ++c) compress.comp_info[c].h_samp_factor = compress.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&compress, TRUE);
    jpeg_write_marker(&compress, JPEG_APP0 + 1, exif, static_cast<unsigned>(exifBytes));
    jpeg_write_marker(&compress, JPEG_APP0 + 10, record, static_cast<unsigned>(recordBytes));
    // One iMCU row a call: 8 rows of each block row's samples, 16 luma rows
    // for 4:2:0.  Rows below the picture repeat its last one, as libjpeg
    // pads an image itself; every mode's width is a whole number of blocks.
    const int rows = DCTSIZE * luma;
    JSAMPROW yRows[2 * DCTSIZE], cbRows[DCTSIZE], crRows[DCTSIZE];
    JSAMPARRAY rowSets[3] = {yRows, cbRows, crRows};
    const int lastY = mode.height - 1, lastC = mode.chroma_height - 1;
    for (int top = 0; top < mode.height; top += rows) {
        for (int i = 0; i < rows; ++i) {
            const int y = top + i < lastY ? top + i : lastY;
            yRows[i] = planes.y + static_cast<std::ptrdiff_t>(y) * planes.y_stride;
        }
        for (int i = 0; i < DCTSIZE; ++i) {
            const int c = top / luma + i < lastC ? top / luma + i : lastC;
            cbRows[i] = planes.cb + static_cast<std::ptrdiff_t>(c) * planes.chroma_stride;
            crRows[i] = planes.cr + static_cast<std::ptrdiff_t>(c) * planes.chroma_stride;
        }
        jpeg_write_raw_data(&compress, rowSets, static_cast<JDIMENSION>(rows));
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    return true;
}

}  // namespace

bool encodeJpeg(const raw2bmp_planes& planes, const Facts& facts, const Settings& settings, std::int64_t rawBytes,
                std::uint64_t rawDigest, std::vector<unsigned char>& out, std::string& error) {
    const raw2bmp_mode* mode = facts.mode;
    if (mode == nullptr || mode->width % (2 * DCTSIZE) != 0 || settings.quality < 1 || settings.quality > 100) {
        error = "no JPEG of this picture's size or quality";
        return false;
    }
    std::vector<unsigned char> exif = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<unsigned char> block = exifBlock(facts);
    exif.insert(exif.end(), block.begin(), block.end());
    const std::string record = recordText(settings, rawBytes, rawDigest, 0);
    char message[JMSG_LENGTH_MAX] = "";
    if (!encode(planes, *mode, settings.quality, exif.data(), exif.size(),
                reinterpret_cast<const unsigned char*>(record.data()), record.size(), out, message)) {
        error = std::string("libjpeg: ").append(message);
        return false;
    }
    // The record's image digest, over the file with its own digits as the
    // zeros they are now.
    ParsedRecord parsed;
    parseRecord(record.data(), record.size(), parsed);
    const unsigned char* found = nullptr;
    const std::size_t searched = out.size() < 65536 ? out.size() : 65536;
    for (std::size_t at = 0; at + record.size() <= searched && found == nullptr; ++at)
        if (std::memcmp(out.data() + at, record.data(), record.size()) == 0) found = out.data() + at;
    if (found == nullptr) {
        error = "libjpeg left out the record";
        return false;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(digestOf(out.data(), out.size())));
    std::memcpy(out.data() + (found - out.data()) + parsed.imageAt, digits, 16);
    return true;
}

}  // namespace pictures
