#pragma once
// What every fuzz program shares: a scratch working directory of its own
// (the files a loader reads and the logs the code under test writes land
// there, never in the source tree), the platform root inside it, and the
// byte reader that splits one input into the pieces a target needs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Makes kelo_fuzz_<name>_XXXXXX in memory (/dev/shm; /tmp where there is
// none: the loaders' saves flush to storage, which a disk makes the slowest
// part of an input), enters it and points the platform root at <dir>/root;
// removed when the program exits. Returns the directory.
inline const std::string& fuzz_scratch_dir(const char* name)
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/kelo_fuzz_" + name + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir = tmpl;
    std::filesystem::create_directories(dir + "/root/home/hv/Kelo");
    if (chdir(dir.c_str()) != 0)
        std::abort();
    setenv("KELO_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

// Writes n bytes to path (replacing it); aborts when it cannot.
inline void fuzz_write_file(const std::string& path, const uint8_t* data, size_t n)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (n > 0 && std::fwrite(data, 1, n, f) != n)
        std::abort();
    std::fclose(f);
}

inline void fuzz_write_text(const std::string& path, const std::string& text)
{
    fuzz_write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Reads an input front to back; past its end every read gives zeros.
struct FuzzReader {
    const uint8_t* p;   // next byte
    size_t left;        // bytes left

    bool empty() const { return left == 0; }
    uint8_t u8()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    uint16_t u16()
    {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    // Up to n bytes (fewer at the end); returns how many.
    size_t take(size_t n, const uint8_t** out)
    {
        if (n > left)
            n = left;
        *out = p;
        p += n;
        left -= n;
        return n;
    }
};
