#pragma once
// Kinematic model of the seven-joint arms: modified-DH chain of seven links,
// 6 x 7 Jacobian and a numeric inverse kinematics whose null-space term pulls
// each joint toward a reference angle (weighted per joint) and pushes joints
// beyond a full turn back.
#include "model/kinematics_base.h"

class Kelo7Kinematics : public KeloKinematicsBase {
public:
    // jref and punish may be null: references 0 and weights 1. A reference
    // beyond +/-2 pi becomes 0; weights are limited to [1, 10].
    Kelo7Kinematics(const DhTable& dh, const double upper[7], const double lower[7],
                    const double* jref = nullptr, const double* punish = nullptr);

    // 0, or -1 with nothing changed when a reference lies beyond +/-2 pi or a
    // weight outside [1, 10].
    int set_ik_redundancy(const double jref[7], const double punish[7]);
    void get_ik_redundancy(double jref[7], double punish[7]) const;

    void fk(const JointArray q, Frame4x4 T) const override;
    void link_frames(const JointArray q, LinkFrames* frames) const override;
    // Joint rotations (7 x 9) and translations (7 x 3, m) between neighbouring
    // joint frames at zero joints.
    void link_relations(double rot[][9], double trans[][3]) const;
    void jacobian(const JointArray q, double J[42]) const;
    void redundancy_gradient(const double q[7], double z[7]) const;

    int ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const;
    int dls_ik(const Frame4x4 target, const JointArray seed, JointArray q, double L) const;
    // Restarts after the first try from the seed, each from a seed drawn
    // uniformly in half of every joint's range.
    static constexpr int kIkRestartBudget = 20;
    // lower, upper may be null: the object's own limits.
    int ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                    const double* lower = nullptr, const double* upper = nullptr) const;
    int ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q, double L) const;

    const DhTable& dh() const { return dh_; }

private:
    // ik_numeric; when it fails, the Levenberg-Marquardt rescue from the same seed
    // (q then holds the rescue's solution, or the numeric result when both fail).
    int numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const;

    DhTable dh_;                 // DH model passed to the constructor (mm, rad)
    double theta_offset_[7];     // theta of each DH row, added to the joint angle (rad)
    double joint_upper_[7];      // upper joint limits (rad)
    double joint_lower_[7];      // lower joint limits (rad)
    double ik_jref_[7];          // null-space reference angle per joint (rad)
    double ik_punish_coeff_[7];  // weight of each joint's pull toward its reference, [1, 10]
};
