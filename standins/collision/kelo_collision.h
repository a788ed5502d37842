#pragma once
// Interface of the self-collision library that the robot model loads at run time.
// This is our own stand-in: every link is a capsule between successive link
// origins, and two non-adjacent capsules closer than the threshold collide.
//
// Units: link origins in millimetres, rotations row-major 3x3, distances in mm,
// tool parameters in metres (as the model hands them over).
#ifdef __cplusplus
extern "C" {
#endif

// n: number of movable links the caller models (the model build passes 6);
// mesh_paths/mesh_count: base mesh then one mesh per link; the paths are
// accepted and ignored, their count tells the number of links (count - 1).
// Without a list the library assumes n links. Returns 0.
int kelo_self_collision_init(int n, const char* const* mesh_paths, int mesh_count);

// rotations: 7 x 9 doubles, origins: 7 x 3 doubles (mm, base frame), entry i
// for joint i + 1; distance: out, the smallest clearance between two checked
// capsules (mm); threshold: clearance below which a pair collides (mm).
// Returns 0 without collision, 1 on a collision, -1 when not initialised.
int kelo_self_collision_check(const double* rotations, const double* origins, double* distance,
                              double threshold);

// tool_type: 0 none; any other type is a capsule along the flange z axis with
// params[0] its length and params[1] its radius (metres; count >= 2). Returns 0,
// or -1 for a count too small for the type.
int kelo_self_collision_set_tool(int tool_type, int count, const double* params);

// Accepted for completeness; the model never calls it. Returns -1.
int kelo_self_collision_set_customized_tool(int count, const double* params);

#ifdef __cplusplus
}
#endif
