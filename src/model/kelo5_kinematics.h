#pragma once
// Kinematic model of the five-joint arm: a vertical first joint, three parallel
// pitch joints and a last joint about the tool axis. Inverse kinematics either
// by a closed form that accepts targets with roll 0 or +/-pi (analytical_ on),
// or by a numeric solver with the pseudo-inverse whose failures the
// jump-limited entry replaces by one damped step toward the target.
#include "model/kinematics_base.h"

// Wrist elevation gamma (rad) for the target pitch B and the wrist offset angle
// beta; *s receives the side (+1 or -1).
double cal_alpha(double B, double beta, int* s);
// Elements of the rotation of T within 1e-6 of +/-1 become exactly +/-1 with
// the rest of their row and column zeroed (one per column, rows visited in order).
void snap_rotation_axes(Frame4x4 T);

class Kelo5Kinematics : public KeloKinematicsBase {
public:
    Kelo5Kinematics(const DhTable& dh, const double upper[5], const double lower[5], bool analytical);
    void set_analytical(bool on) { analytical_ = on; }
    bool analytical() const { return analytical_; }

    void fk(const JointArray q, Frame4x4 T) const override;
    void link_frames(const JointArray q, LinkFrames* frames) const override;
    void link_relations(double rot[][9], double trans[][3]) const;
    void jacobian(const JointArray q, double J[30]) const;

    int ik_numeric(const Frame4x4 target, const JointArray seed, JointArray q) const;
    // One damped step from the seed toward the target; the step is scaled down
    // to a largest joint change of pi (result -1), else the result is 0.
    int dls_ik(const Frame4x4 target, const JointArray seed, JointArray q) const;
    // lower, upper may be null (the object's own limits); solutions may be null.
    int ik_restarts(const Frame4x4 target, const JointArray seed, JointArray q,
                    const double* lower = nullptr, const double* upper = nullptr,
                    IkSolutionList* solutions = nullptr) const;
    int ik_jump_limited(const Frame4x4 target, const JointArray seed, JointArray q, double L) const;
    // The target's rotation is snapped onto the axes in place (snap_rotation_axes)
    // when its pitch is not zero. 0, -1 (roll neither 0 nor +/-pi) or -3.
    int ik_closed_form(Frame4x4 target, const JointArray seed, JointArray q,
                       const double* lower = nullptr, const double* upper = nullptr,
                       IkSolutionList* solutions = nullptr) const;

    const DhTable& dh() const { return dh_; }

private:
    // ik_numeric; when it fails, the Levenberg-Marquardt rescue from the same seed
    // (q then holds the rescue's solution, or the numeric result when both fail).
    int numeric_with_rescue(const Frame4x4 target, const JointArray seed, JointArray q) const;
    // ik_closed_form on a copy of the target, whose answer counts only when its
    // frame lies within the numeric tolerance of the target; q untouched on failure.
    int closed_form_checked(const Frame4x4 target, const double* seed, double* q, const double* lower,
                            const double* upper, IkSolutionList* solutions) const;
    // Numeric solve from seed into q followed by the limit check; q untouched on failure.
    int numeric_checked(const Frame4x4 target, const double* seed, double* q, const double* lower,
                        const double* upper) const;

    double joint_upper_[5];   // upper joint limits (rad)
    double joint_lower_[5];   // lower joint limits (rad)
    DhTable dh_;              // DH model passed to the constructor (rows 1-5; mm, rad)
    double theta_offset_[5];  // theta of each DH row, added to the joint angle (rad)
    bool analytical_;         // closed-form inverse kinematics; fk then ignores POE
};
