/*
 * Loads an outside collision library at run time and passes checks and tool settings on to it.
 * collision_init must come first, since it alone loads the library; the other calls read the
 * published pointer without a lock and report the library as unavailable while it is null. A check
 * turns joint angles into link frames through the Robotics facade and hands those to the library,
 * whose result codes come back unchanged.
 */
#include "model/self_collision.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "debug/log_write_buf.h"
#include "model/robotics.h"
#include "ry_config/ry_config.h"
#include "runtime/platform_path.h"

namespace {

constexpr const char* kLibraryPath = "/usr/local/lib64/libkelo_collision.so";
constexpr int kMaxToolParams = 16;  // more tool parameters than any tool model takes

using InitFn = int (*)(int, const char* const*, int);
using CheckFn = int (*)(const double*, const double*, double*, double);
using SetToolFn = int (*)(int, int, const double*);
using SetCustomToolFn = int (*)(int, const double*);

// Entry points of the loaded library. Published once, fully resolved, and never
// unloaded: the step process, the motor loop and command handlers may be
// inside the library at any time.
struct Library {
    InitFn init;
    CheckFn check;
    SetToolFn set_tool;
    SetCustomToolFn set_customized_tool;
};

std::atomic<const Library*> g_library{nullptr};
std::mutex g_load_mutex;  // serialises loading; checks never take it

// Only a regular file that no one but root (or this process's own user, which
// is root on the control box) can have written is trusted with our address
// space.
bool library_file_trusted(const std::string& path)
{
    // stat follows symbolic links, so a link is judged by the owner and mode of the file it points
    // to.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;  // absent: dlopen reports it
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        log_printf("\n[ERROR: ] collision library %s refused: not a regular file owned by root, or writable by "
                   "group or others\n",
                   path.c_str());
        return false;
    }
    return true;
}

const Library* load_library()
{
    std::lock_guard<std::mutex> lock(g_load_mutex);
    // Looked up again under the lock: a caller that waited while another thread loaded the library
    // returns that one instead of opening it twice.
    if (const Library* lib = g_library.load()) return lib;
    const std::string path = platform_path(kLibraryPath);
    if (!library_file_trusted(path)) return nullptr;
    // RTLD_NOW binds the library's undefined functions here, so a missing one fails the load
    // rather than a later check.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        stderr_printf("\n[ERROR: ] dlopen failed\xEF\xBC\x9A%s\n", dlerror());
        return nullptr;
    }
    Library lib{};
    static const char* const kMessages[4] = {
        "\n[ERROR: ] collision_init() dlsym failed 1:%s\n",
        "\n[ERROR: ] collision_check() dlsym failed 2:%s\n",
        "\n[ERROR: ] collision_set_tool() dlsym failed 3:%s\n",
        "\n[ERROR: ] collision_set_tool() dlsym failed 4:%s\n",
    };
    // The order must match kMessages and the casts from sym below; the casts would hide a mix-up
    // from the compiler.
    static const char* const kNames[4] = {"kelo_self_collision_init", "kelo_self_collision_check",
                                          "kelo_self_collision_set_tool",
                                          "kelo_self_collision_set_customized_tool"};
    void* sym[4];
    for (int i = 0; i < 4; ++i) {
        // Clears any older error, so that the text read after a failed dlsym belongs to this
        // lookup.
        dlerror();
        sym[i] = dlsym(handle, kNames[i]);
        if (sym[i] == nullptr) {
            const char* err = dlerror();
            stderr_printf(kMessages[i], err ? err : "");
            // Closing is possible because nothing has been published yet; the next collision_init
            // tries the whole load again.
            dlclose(handle);
            return nullptr;
        }
    }
    lib.init = reinterpret_cast<InitFn>(sym[0]);
    lib.check = reinterpret_cast<CheckFn>(sym[1]);
    lib.set_tool = reinterpret_cast<SetToolFn>(sym[2]);
    lib.set_customized_tool = reinterpret_cast<SetCustomToolFn>(sym[3]);
    const Library* published = new Library(lib);  // lives as long as the process
    g_library.store(published);
    return published;
}

bool type_has_collision_model(int type)
{
    // The same types for which Robotics::get_link_frames delivers frames; a type added only here
    // would still end as unavailable in collision_check.
    switch (type) {
    case 5: case 6: case 7: case 9: case 11: case 12: return true;
    default: return false;
    }
}

}  // namespace

int collision_init(int n, const char* const* mesh_paths, int count)
{
    const Library* lib = load_library();
    if (lib == nullptr) return kCollisionUnavailable;
    // Only the loading happens once: the library's own init runs on every call.
    return lib->init(n, mesh_paths, mesh_paths != nullptr ? count : 0);
}

int collision_check(const JointArray q, double* distance, double threshold)
{
    const Library* lib = g_library.load();
    if (lib == nullptr) {
        stderr_printf("[ERROR: ] collision_check function not loaded!\n");
        return kCollisionUnavailable;
    }
    if (!type_has_collision_model(robot_type)) return kCollisionUnavailable;
    LinkFrames frames;
    // Entries that the kinematics object does not fill reach the library as zeros.
    std::memset(&frames, 0, sizeof frames);
    if (Robotics::get_link_frames(q, &frames) != ModelResult::kOk) return kCollisionUnavailable;
    double dist = 0.0;
    const int r = lib->check(&frames.rot[0][0], &frames.origin[0][0], &dist, threshold);
    // Written whatever the library's result, but left untouched on the early returns above.
    if (distance != nullptr) *distance = dist;
    return r;
}

int collision_set_tool(int tool_type, uint8_t compatible, int count, const double* params)
{
    const Library* lib = g_library.load();
    if (lib == nullptr) {
        stderr_printf("[ERROR: ] collision_set_tool() function not loaded!\n");
        return kCollisionUnavailable;
    }
    if (compatible) {
        if (tool_type == 1) tool_type = 7;
        else if (tool_type == 2) tool_type = 8;
    }
    if (count < 0 || params == nullptr) count = 0;
    // Keeps the copy inside the stack array: of 20 parameters, the first 16 are passed on and the
    // rest dropped.
    if (count > kMaxToolParams) count = kMaxToolParams;
    double metres[kMaxToolParams];
    // Every parameter is scaled as a length, so 150 becomes 0.15.
    for (int i = 0; i < count; ++i) metres[i] = params[i] * 0.001;
    return lib->set_tool(tool_type, count, metres);
}

// Tells only that loading succeeded; the library's init may still have returned an error.
int collision_loaded() { return g_library.load() != nullptr ? 1 : 0; }
