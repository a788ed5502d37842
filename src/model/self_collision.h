#pragma once
// Interface to the outside self-collision library
// "/usr/local/lib64/libkelo_collision.so", loaded at run time. The library is
// only trusted when it is a regular file owned by root and not writable by
// group or others; otherwise it counts as not loaded and every check fails.
#include <cstdint>

#include "maths/robot_types_basic.h"

// The calls below pass the library's own result codes on unchanged (0 is
// success, any other value is the library's), so they stay plain ints; this
// value means the library could not be asked (a library answering -1 reads
// the same).
constexpr int kCollisionUnavailable = -1;

// Loads the library (once; later calls reuse it) and initialises it with n and
// count mesh paths (paths may be null with count 0). The library's init result,
// or kCollisionUnavailable with a message on standard error when it cannot be
// loaded or an entry point is missing.
int collision_init(int n, const char* const* mesh_paths, int count);
// Self-collision check of the link frames at q against threshold (mm):
// 0 no collision, else the library's non-zero code; kCollisionUnavailable when
// the library is not loaded or the robot type has no link frames. *distance receives the library's
// distance (mm).
int collision_check(const JointArray q, double* distance, double threshold);
// Tool model of the library: params are count values in mm (passed on in
// metres); with compatible set, tool types 1 and 2 become 7 and 8. The library's
// result, or kCollisionUnavailable when not loaded.
int collision_set_tool(int tool_type, uint8_t compatible, int count, const double* params);
// 1 when the library is loaded.
int collision_loaded();
