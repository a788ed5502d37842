/*
 * Redirects absolute paths under an optional root directory, and checks a file's ownership and
 * write permissions through stat.
 */
#include "runtime/platform_path.h"

#include <sys/stat.h>

#include <cstdlib>

std::string platform_path(const char* absolute_path)
{
    std::string path = absolute_path ? absolute_path : "";
    const char* root = std::getenv("KELO_PLATFORM_ROOT");
    if (root == nullptr || root[0] == '\0' || path.empty() || path[0] != '/')
        return path;
    // Trailing slashes go because path brings its own: "/sim/" and "/etc/x" give "/sim/etc/x".
    std::string prefixed = root;
    while (!prefixed.empty() && prefixed.back() == '/')
        prefixed.pop_back();
    return prefixed + path;
}

bool root_only_file(const char* path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
