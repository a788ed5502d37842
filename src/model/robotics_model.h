#pragma once
// The process-wide model behind the Robotics facade, published as one
// immutable snapshot: the kinematics object of each class and the world and
// TCP offsets with their inverses. Every change (a build, a DH change, a
// setting of a live object, new offsets) copies the snapshot, changes the
// copy and swaps it in one atomic step; readers take the snapshot once per
// call, so they never see a torn offset or a half-configured object, and a
// replaced object lives until its last reader lets go of it.
#include <memory>

#include "model/kelo5_kinematics.h"
#include "model/kelo6_kinematics.h"
#include "model/kelo7_kinematics.h"

struct ModelSnapshot {
    std::shared_ptr<const Kelo5Kinematics> k5;  // five-axis object (type 5), null until built
    std::shared_ptr<const Kelo6Kinematics> k6;  // six-axis object (types 6, 8, 9, 11, 12)
    std::shared_ptr<const Kelo7Kinematics> k7;  // seven-axis object (types 3, 7)
    double W[16];     // world offset: base frame in the user world frame (mm)
    double C[16];     // TCP offset: TCP in the flange frame (mm)
    double Winv[16];  // inverse of W
    double Cinv[16];  // inverse of C
    double teach_sens;  // teach sensitivity as last copied from the configuration
};

// The snapshot of the moment (never null; identity offsets and no objects
// before the first build). Hold it only for the computation at hand.
std::shared_ptr<const ModelSnapshot> model_snapshot();
// Kinematics object of the robot type in s, or null (type without a class, or
// not built).
const KeloKinematicsBase* kinematics_of_type(const ModelSnapshot& s, int type);
