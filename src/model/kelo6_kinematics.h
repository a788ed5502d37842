#pragma once
// Kinematic model of the six-joint arms: modified-DH chain of six links,
// Jacobian, numeric inverse kinematics with restarts and with a jump limit, and
// an eight-branch closed form for arms whose sixth DH row has no link length.
#include "model/kinematics_base.h"

// roots of a cos(t) + b sin(t) + c = 0 (two values); 0, or -1 with a message on
// standard error when a^2 + b^2 - c^2 < -1e-4. Between -1e-4 and 0 both roots
// are not a number.
int solve_angle(double roots[2], double a, double b, double c);
// Every angle of the eight branches becomes the one of v, v + 2 pi, v - 2 pi
// nearest the seed's angle (the earlier on a tie).
void turn_toward_seed(double solutions[8][6], const double seed[6]);

class Kelo6Kinematics : public KeloKinematicsBase {
public:
    Kelo6Kinematics(const DhTable& dh, const double upper[6], const double lower[6]);

    void fk(const JointArray q, Frame4x4 T) const override;
    void link_frames(const JointArray q, LinkFrames* frames) const override;
    void link_relations(double rot[][9], double trans[][3]) const;
    void jacobian(const JointArray q, double J[36]) const;

    int ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const;
    int dls_ik(const Frame4x4 target, const JointArray seed, JointArray q, double L) const;
    // Restarts after the first try from the seed, each from a seed drawn
    // uniformly in half of every joint's range.
    static constexpr int kIkRestartBudget = 50;
    // lower, upper may be null (the object's own limits); solutions may be null.
    int ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                    const double* lower = nullptr, const double* upper = nullptr,
                    IkSolutionList* solutions = nullptr) const;
    int ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q, double L) const;
    int ik_closed_form(const Frame4x4 target, const JointArray seed, JointArray q,
                       const double* lower = nullptr, const double* upper = nullptr,
                       IkSolutionList* solutions = nullptr) const;

    int closed_form() const { return closed_form_; }
    const DhTable& dh() const { return dh_; }

private:
    // ik_numeric; when it fails, the Levenberg-Marquardt rescue from the same seed
    // (q then holds the rescue's solution, or the numeric result when both fail).
    int numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const;

    DhTable dh_;              // DH model passed to the constructor (rows 1-6; mm, rad)
    double theta_offset_[6];  // theta of each DH row, added to the joint angle (rad)
    double joint_upper_[6];   // upper joint limits (rad)
    double joint_lower_[6];   // lower joint limits (rad)
    int closed_form_;         // 1 when |a6| < 1e-6: the closed form applies
};
