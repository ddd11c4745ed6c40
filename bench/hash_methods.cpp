// Hashes one file with BLAKE3 two ways, single-threaded: from a read-only memory map, and
// through 1 MiB reads. Prints the seconds each took (best of three). bench/hash.py runs it.
#include <algorithm>
#include <blake3.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The steady clock never steps backwards, so a clock adjustment during a run cannot distort the
// result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The clock starts before the open, so mapping and unmapping count too. Pages are loaded as the
// hasher touches them, which puts the file's reading inside the single update call.
double hash_mapped(const char* path) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path, O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    void* data = ::mmap(nullptr, info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, info.st_size);
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    ::munmap(data, info.st_size);
    ::close(fd);
    return seconds_since(start);
}

// Allocating and zeroing the buffer falls inside the measured time.
double hash_read(const char* path) {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path, O_RDONLY);
    std::vector<unsigned char> buffer(1 << 20);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    ssize_t count;
    // A read may return fewer bytes than asked for, so only the count it gives is hashed; 0 marks
    // the end of the file.
    while ((count = ::read(fd, buffer.data(), buffer.size())) > 0)
        blake3_hasher_update(&hasher, buffer.data(), static_cast<size_t>(count));
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    ::close(fd);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    // Starting values far above a real run, so the first pass replaces both.
    double mapped = 1e9, read = 1e9;
    // The methods take turns, and the minimum drops passes slowed by a cold page cache or other
    // load.
    for (int i = 0; i < 3; ++i) {
        mapped = std::min(mapped, hash_mapped(argv[1]));
        read = std::min(read, hash_read(argv[1]));
    }
    std::printf("memory map %.3f s, 1 MiB reads %.3f s\n", mapped, read);
    return 0;
}
