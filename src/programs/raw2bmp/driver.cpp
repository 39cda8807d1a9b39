// Command line:  raw2bmp [-i] input output
//
// An argument starting with '-' or '/' is an option and only its second
// character counts: '?' or 'h' shows the banner and stops, 'i' turns on
// chroma interpolation, anything else is ignored.  Every other argument is a
// file name; the first is the input, the second the output, later ones are
// ignored.  Because '/' introduces an option, a file must be named by a
// relative path.
//
// Every message goes to standard output, and a file name is printed exactly
// as typed (always as a "%s" argument, never as part of a format).  Names
// are UTF-8; on Windows the entry point converts the wide command line, and
// standard output, in text mode, ends lines with CR LF as Windows programs do.
#include "programs/raw2bmp/driver.h"

#include <cstdint>
#include <cstdio>

#include "api/raw2bmp.h"
#include "files/file_io.h"
#include "programs/raw2bmp/output_writes.h"

using namespace raw2bmp;

namespace {

struct RunRecord {
    std::uint32_t flags = 0;
    const char* inputName = nullptr;
    const char* outputName = nullptr;
    std::FILE* input = nullptr;
    std::int64_t inputSize = 0;
    InputState inputAtStart;
    OutputFile output;
    int result = 1;
    // The conversion's working storage: the library's work for a stream.
    void* work = nullptr;
    std::size_t workBytes = 0;
};

// The input as the stream's source.  The stream is unbuffered, so each
// call is one batch read from the system.  A read that failed after some
// bytes keeps them, and the next call reports the failure: the input is
// not read again after an error.
std::int64_t readInput(void* context, void* buffer, std::size_t count) {
    std::FILE* input = static_cast<std::FILE*>(context);
    if (std::ferror(input)) return -1;
    const std::size_t got = std::fread(buffer, 1, count, input);
    return got == 0 && std::ferror(input) ? -1 : static_cast<std::int64_t>(got);
}

// The message for an output that may not be written.
void printRefusal(Verdict refusal, const char* name) {
    switch (refusal) {
        case Verdict::Write:
            return;
        case Verdict::IsInput:
            std::printf("Can't create %s: it is the input file.\n", name);
            return;
        case Verdict::SameBytes:
            std::printf("Can't create %s: it holds the same bytes as the input.\n", name);
            return;
        case Verdict::MayBeInput:
            std::printf("Can't create %s: it starts with the input's bytes, and may be the input file.\n", name);
            return;
        case Verdict::InUse:
            std::printf("Can't create %s: it is in use by another program.\n", name);
            return;
        case Verdict::CannotCreate:
            std::printf("Can't create %s\n", name);
            return;
        case Verdict::RawPicture:
            std::printf("Can't create %s: it is a RAW picture, not an output file.\n", name);
            return;
    }
}

// Open, detect, create, write the header, decode.  Returns with the
// streams it opened recorded in run, for finish() to close.
void convert(RunRecord& run) {
    InputRefusal inputRefusal = InputRefusal::None;
    run.input = openInput(run.inputName, inputRefusal);
    if (inputRefusal == InputRefusal::CannotMeasure) {
        std::printf("Can't autodetect file %s size.\n", run.inputName);
        return;
    }
    if (run.input == nullptr) {
        std::printf("Can't open %s\n", run.inputName);
        return;
    }
    const std::int64_t size = fileSizeOf(run.input);
    if (size == 0) {
        std::printf("Can't autodetect file %s size.\n", run.inputName);
        return;
    }
    if (raw2bmp_detect(size) == nullptr) {
        std::printf("Can't autodetect file %s type.\n", run.inputName);
        return;
    }

    // The output may be the input under any spelling, link, device node,
    // view or storage of it; writing it would destroy the picture.
    run.inputSize = size;
    if (!inputStateOf(run.input, run.inputAtStart)) run.inputAtStart = InputState{};
    Verdict refusal = Verdict::Write;
    createOutput(run.outputName, run.input, size, run.output, refusal);
    if (run.output.stream == nullptr) {
        printRefusal(refusal == Verdict::Write ? Verdict::CannotCreate : refusal, run.outputName);
        return;
    }

    // The header goes out with the first rows, in the first write (which
    // reports it, if that fails, as the same write error); the rows
    // converted before the input ended or failed still go out.
    const raw2bmp_status status =
        streamToOutput(run.work, run.workBytes, size, run.flags, readInput, run.input, run.output.stream);
    switch (status) {
        case RAW2BMP_OK:
            run.result = 0;
            break;
        case RAW2BMP_TRUNCATED:
        case RAW2BMP_READ_FAILED:
            std::printf("%s read error\n", run.inputName);
            return;
        default:
            std::printf("%s write error\n", run.outputName);
            return;
    }

    // A picture read from a file that changed meanwhile (rewritten,
    // truncated and refilled, grown) is neither the old picture nor the
    // new one: a read error.
    InputState atEnd;
    if (run.result == 0 && (!inputStateOf(run.input, atEnd) || !unchanged(run.inputAtStart, atEnd))) {
        std::printf("%s read error\n", run.inputName);
        run.result = 1;
    }
}

// Puts the output in place and closes it, then closes the input (a failed
// conversion's picture takes a free name only: an old file is kept).  A
// failed close is a write error unless one was reported already; a name
// that turns out to hold the input at the end keeps it, and the picture is
// dropped (one message per run: only a conversion that had succeeded says
// why).
void finish(RunRecord& run) {
    if (run.output.stream != nullptr) {
        bool writeFailed = false;
        const Verdict placed = finishOutput(run.output, run.input, run.inputSize, run.result == 0, writeFailed);
        if (writeFailed && run.result == 0) {
            std::printf("%s write error\n", run.outputName);
            run.result = 1;
        }
        if (placed != Verdict::Write && run.result == 0) {
            printRefusal(placed, run.outputName);
            run.result = 1;
        }
    }
    // Neither its folder nor the temporary folder took a new file, so the
    // old file was emptied and written as it is: what it held is gone.
    if (run.result != 0 && run.output.emptied)
        std::printf(
            "%s was written over (no new file could be made beside it or in the temporary folder): the "
            "picture it held is lost.\n",
            run.outputName);
    if (run.input != nullptr) std::fclose(run.input);
}

}  // namespace

void printUsage() {
    std::fputs(
        "Kodak C633/C330 YRGBxxxx.RAW conversion utility. V1.1\n"
        "Usage: utility [-i] YRGBsrc.RAW output.BMP\n"
        "-i interpolate colors\n"
        "Supported modes (recognised by file size):\n"
        "C633: 2848x2132, 2848x1896, 2304x1728, 1600x1200, 1024x768\n"
        "C330: 2304x1728\n",
        stdout);
}

int runDriver(int argc, char* argv[]) {
    if (argc < 3) {
        printUsage();
        return 1;
    }
    // One conversion per process: its storage lives as long as the
    // program.
    alignas(64) static unsigned char work[kCommandWorkBytes];
    RunRecord run;
    run.work = work;
    run.workBytes = sizeof work;
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (arg[0] == '-' || arg[0] == '/') {
            if (arg[1] == '?' || arg[1] == 'h') {
                printUsage();
                return 1;
            }
            if (arg[1] == 'i') run.flags = RAW2BMP_INTERPOLATE;
        } else if (run.inputName == nullptr) {
            run.inputName = arg;
        } else if (run.outputName == nullptr) {
            run.outputName = arg;
        }
    }
    if (run.inputName == nullptr || run.outputName == nullptr) {
        std::printf("No input or output filename given.\n");
        printUsage();
        return 1;
    }
    convert(run);
    finish(run);
    return run.result;
}
