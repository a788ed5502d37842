#pragma once
// The two files of the dynamics model: the friction section of the robot's
// dynamic-configuration file (read at every model build) and the link
// parameter file "loaded_dyn_params.yaml" (written at every model build).
// Messages go to standard error.
#include "model/dyn_params.h"
#include "model/friction_model.h"

// File the model writes its link parameters to, in the working directory.
constexpr const char* kLoadedDynParamsFile = "loaded_dyn_params.yaml";

// Result of reading the friction section; the model build passes it on.
enum class DynParamResult : int {
    kOk = 0,
    kUnreadable = -1,     // the file cannot be loaded or parsed
    kEntryCount = -2,     // the top level has more than 7 or fewer than joints entries
    kBadValue = -3,       // a key is missing or not a number
    kBadJoint = -4,       // a joint's entry is missing or not a map
    kFrictionRange = -5,  // a Coulomb or damping value outside [0, 50]
    kStaticRange = -6,    // |static| above 10 or restrained_ratio outside [0, 2]
};

// Reads "KELO_AXIS1" .. "KELO_AXIS<joints>" of the file into f, all or
// nothing: f changes only when every value of every joint passed, so a refused
// file leaves the parameters held before it.
[[nodiscard]] DynParamResult parse_dyn_param(FrictionParams* f, const char* path, int joints);

// Writes links 1..links of lp as "KELO_LINK<n>" maps (mass, joint_trans,
// CoM_trans, joint_rot, inertia_full) in block style, numbers with 16
// significant digits. Returns 0; a file that cannot be created is not reported.
int write_link_params(const LinkParams& lp, const char* path, int links);
