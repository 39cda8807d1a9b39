/* A program that uses the installed library as its users will: converts
 * one RAW file twice, once whole in memory (raw2bmp_to_bmp) and once
 * streamed from the file to the other output (raw2bmp_stream), and writes
 * both BMPs for the caller to compare with the raw2bmp command's.
 *
 *   convert [-i] IN.RAW MEMORY.BMP STREAM.BMP
 *
 * C99, nothing but the C library and raw2bmp.h; prints the mode it found
 * and exits 0, or prints what failed and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <raw2bmp.h>

/* The streaming callbacks' contexts: the open files. */
typedef struct {
    FILE* file;
    int failed;
} file_context;

/* Hands out at most 4093 bytes a call, fewer than the library asks for
 * most of the time, as a pipe or a socket would. */
static int64_t read_file(void* context, void* buffer, size_t count) {
    file_context* in = (file_context*)context;
    size_t got;
    if (count > 4093) count = 4093;
    got = fread(buffer, 1, count, in->file);
    if (got == 0 && ferror(in->file)) {
        in->failed = 1;
        return -1;
    }
    return (int64_t)got;
}

static int write_file(void* context, const void* bytes, size_t count) {
    file_context* out = (file_context*)context;
    if (fwrite(bytes, 1, count, out->file) != count) {
        out->failed = 1;
        return 1;
    }
    return 0;
}

static int fail(const char* what, const char* name) {
    printf("%s: %s\n", name, what);
    return 1;
}

static int write_whole(const char* name, const void* bytes, size_t count) {
    FILE* out = fopen(name, "wb");
    int written;
    if (out == NULL) return fail("can't create", name);
    written = fwrite(bytes, 1, count, out) == count;
    if (fclose(out) != 0 || !written) return fail("write error", name);
    return 0;
}

int main(int argc, char** argv) {
    uint32_t flags = 0;
    const char *in_name, *memory_name, *stream_name;
    FILE* in;
    long size;
    const raw2bmp_mode* mode;
    unsigned char *raw, *bmp;
    void* work;
    file_context read_context, write_context;
    raw2bmp_status status;
    char major[16];

    if (argc == 5 && strcmp(argv[1], "-i") == 0) {
        flags = RAW2BMP_INTERPOLATE;
        ++argv;
        --argc;
    }
    if (argc != 4) {
        printf("Usage: convert [-i] IN.RAW MEMORY.BMP STREAM.BMP\n");
        return 1;
    }
    in_name = argv[1];
    memory_name = argv[2];
    stream_name = argv[3];
    /* The library at run time may be newer than the header, never of
     * another major version. */
    sprintf(major, "%d.", RAW2BMP_VERSION_MAJOR);
    if (strncmp(raw2bmp_version(), major, strlen(major)) != 0) return fail(raw2bmp_version(), "library version");

    in = fopen(in_name, "rb");
    if (in == NULL) return fail("can't open", in_name);
    if (fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0 || fseek(in, 0, SEEK_SET) != 0)
        return fail("can't measure", in_name);
    mode = raw2bmp_detect(size);
    if (mode == NULL) return fail("no camera mode has this size", in_name);
    printf("%s: %s %dx%d, %s\n", in_name, mode->camera, (int)mode->width, (int)mode->height,
           mode->layout == RAW2BMP_PLANAR ? "planar" : "packed");

    /* Whole in memory. */
    raw = (unsigned char*)malloc((size_t)size);
    bmp = (unsigned char*)malloc((size_t)mode->bmp_bytes);
    if (raw == NULL || bmp == NULL) return fail("out of memory", in_name);
    if (fread(raw, 1, (size_t)size, in) != (size_t)size) return fail("read error", in_name);
    status = raw2bmp_to_bmp(raw, (size_t)size, flags, bmp, (size_t)mode->bmp_bytes);
    if (status != RAW2BMP_OK) return fail(raw2bmp_status_text(status), "raw2bmp_to_bmp");
    if (write_whole(memory_name, bmp, (size_t)mode->bmp_bytes) != 0) return 1;
    free(bmp);
    free(raw);

    /* Streamed from the file, in the caller's work. */
    if (fseek(in, 0, SEEK_SET) != 0) return fail("can't rewind", in_name);
    work = malloc(raw2bmp_work_bytes());
    if (work == NULL) return fail("out of memory", "work");
    read_context.file = in;
    read_context.failed = 0;
    write_context.file = fopen(stream_name, "wb");
    write_context.failed = 0;
    if (write_context.file == NULL) return fail("can't create", stream_name);
    status =
        raw2bmp_stream(work, raw2bmp_work_bytes(), size, flags, read_file, &read_context, write_file, &write_context);
    if (fclose(write_context.file) != 0 || write_context.failed) return fail("write error", stream_name);
    if (read_context.failed) return fail("read error", in_name);
    if (status != RAW2BMP_OK) return fail(raw2bmp_status_text(status), "raw2bmp_stream");
    free(work);
    fclose(in);
    return 0;
}
