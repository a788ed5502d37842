#include "runtime/platform_path.h"

#include <cstdlib>

std::string platform_path(const char* absolute_path)
{
    std::string path = absolute_path ? absolute_path : "";
    const char* root = std::getenv("KELO_PLATFORM_ROOT");
    if (root == nullptr || root[0] == '\0' || path.empty() || path[0] != '/')
        return path;
    std::string prefixed = root;
    while (!prefixed.empty() && prefixed.back() == '/')
        prefixed.pop_back();
    return prefixed + path;
}
