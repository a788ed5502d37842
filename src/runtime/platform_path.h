#pragma once
// Absolute paths of the target platform (serial devices, /home/hv/..., /usr/local/lib64/...,
// /etc/..., /proc/..., /sys/...) all go through platform_path(). When the environment variable
// KELO_PLATFORM_ROOT is set, its value is put in front, so tests and the simulated arm can lay
// out a private file tree; unset, the path is returned unchanged. Working-directory files
// ("ry_config.ini", "./log/", "./traj/") never go through it.
#include <string>

std::string platform_path(const char* absolute_path);
inline std::string platform_path(const std::string& absolute_path) { return platform_path(absolute_path.c_str()); }

// A program or script the controller starts runs with the controller's
// rights, so only files that nobody but root can change may be started:
// a regular file (links followed) owned by root and not writable by group or others.
bool root_only_file(const char* path);
