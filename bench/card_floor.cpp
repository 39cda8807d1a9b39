// card_floor: the least a whole-card conversion must do, run the way
// raw2bmp-card runs.  Walks CARD, and for every RAW file (a ".raw" name in
// any case, of a size some mode has), on N threads at once: reads it whole,
// writes as many bytes as its BMP has into a new file below TARGET (in the
// same folders) in 128 KiB writes, gives it the RAW's modification time and
// renames it into place without replacing.  It converts nothing.  The card
// benchmark compares raw2bmp-card with it.
//
//   card_floor -j N CARD TARGET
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

namespace fs = std::filesystem;

namespace {

struct Job {
    fs::path raw;
    fs::path bmp;
    std::int64_t bmpBytes;
};

bool isRaw(const fs::path& name) {
    std::string extension = name.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == ".raw";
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
    if (argc != 5 || std::strcmp(argv[1], "-j") != 0 || std::atoi(argv[2]) < 1) {
        std::printf("Usage: card_floor -j N CARD TARGET\n");
        return 2;
    }
    const unsigned jobs = static_cast<unsigned>(std::atoi(argv[2]));
    const fs::path card = argv[3];
    const fs::path target = argv[4];
    std::vector<Job> list;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(card)) {
        if (!entry.is_regular_file() || !isRaw(entry.path())) continue;
        const raw2bmp_mode* mode = raw2bmp_detect(static_cast<std::int64_t>(entry.file_size()));
        if (mode == nullptr) continue;
        fs::path bmp = target / entry.path().lexically_relative(card);
        bmp.replace_extension(".bmp");
        list.push_back({entry.path(), bmp, mode->bmp_bytes});
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i)
        threads.emplace_back([&] {
            std::vector<unsigned char> buffer(floor_io::kBatch);
            for (std::size_t index; (index = next.fetch_add(1)) < list.size();)
                if (!copyOne(list[index], buffer.data())) failed = true;
        });
    for (std::thread& thread : threads) thread.join();
    if (failed) std::printf("card_floor: some files failed\n");
    return failed ? 1 : 0;
}
