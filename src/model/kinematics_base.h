#pragma once
// Abstract kinematic model shared by the five-, six- and seven-axis classes:
// the optional tool and base frames, the product-of-exponentials parameters and
// the schemes every class builds its inverse kinematics from (numeric Newton
// iteration with backtracking, random restarts, damped least-squares fallback,
// jump check). Units: mm and rad; POE twists and home frame in metres.
// Computations only read the object, so threads may share one; the setters must
// not run while another thread computes with the same object.
#include <cstdint>

#include "model/dh_chain.h"
#include "model/kinematics_types.h"

// Random source of the restart schemes. Each solve owns one, seeded with a fixed
// value, so a restart sequence is repeatable and no thread shares its state.
struct KinRng {
    uint64_t state;  // splitmix64 state
};
constexpr uint64_t kKinRngSeed = 0x2545F4914F6CDD1DULL;

// lo + (hi - lo) * r / 2147483647 with r the next value in 0 .. 2147483647.
double random_between(KinRng* rng, double lo, double hi);

// Entry i of frames = rotation and origin of T.
void store_link_frame(const double T[16], LinkFrames* frames, int i);
// sqrt((e0/100)^2 + (e1/100)^2 + (e2/100)^2 + e3^2 + e4^2 + e5^2): 100 mm of
// position error weigh as much as 1 rad of rotation error.
double pose_error_norm(const double e[6]);
// Removes whole turns beyond +/-2 pi and fits each of the n joints into
// [lower, upper] (with 1e-5 rad of margin, or by one full turn); 0, or -3 at the
// first joint that does not fit (the joints after it are left as they were).
int wrap_and_check_joints(int n, double* q, const double* lower, const double* upper);

class KeloKinematicsBase;
// Joint rotations (n x 9) and translations (n x 3, m) between neighbouring joint
// frames of k's link frames at zero joints; entry 0 is joint 1 in the base.
void link_relations_of(const KeloKinematicsBase& k, int n, double rot[][9], double trans[][3]);

// Settings of the numeric iteration of one class.
struct NumericIkSpec {
    int n;                 // joints
    double first_tol;      // error norm accepted at the seed
    double pass_tol;       // error norm accepted after a pass (times the pass count when growing)
    bool growing_tol;      // pass tolerance grows with the pass count
    double step_floor;     // smallest step factor before giving up with -4
    int exhaustion_code;   // result when the passes are used up
};
constexpr int kIkMaxPasses = 20;  // the iteration gives up after 21 passes
constexpr int kLmMaxIterations = 60;  // iterations of the Levenberg-Marquardt rescue


class KeloKinematicsBase {
public:
    virtual ~KeloKinematicsBase() = default;

    // Every field zero, the four frames identity, the switches off.
    void init();

    // Joint angles to the flange frame (or, under POE, the TCP frame).
    virtual void fk(const JointArray q, Frame4x4 T) const = 0;
    // Frame of every joint in base coordinates.
    virtual void link_frames(const JointArray q, LinkFrames* frames) const = 0;
    // Product-of-exponentials forward kinematics over the first n joints (mm);
    // with apply_tool the tool frame follows when one is set.
    virtual void fk_by_poe(int n, const double* q, Frame4x4 T, bool apply_tool) const;
    // Copies the parameters; enable switches POE on (nothing switches it off).
    virtual void set_poe_params(const PoeParams& params, bool enable);

    // kRefused with the object unchanged when the pose's frame has no inverse.
    [[nodiscard]] ModelResult set_tool_frame(const PoseRpy pose);
    [[nodiscard]] ModelResult set_base_frame(const PoseRpy pose);
    void get_frames(PoseRpy tool, PoseRpy base) const;
    // out = base * T * tool; out = base^-1 * T * tool^-1 (T copied when no frame is set).
    void apply_frames(const Frame4x4 T, Frame4x4 out) const;
    void remove_frames(const Frame4x4 T, Frame4x4 out) const;
    void set_incremental_damping(bool on) { incremental_damping_ = on; }

    // Damped least-squares step dq (n) = Jt (J Jt + lambda I)^-1 e with A = J Jt
    // given by the caller and damped in place (a second call adds its lambda
    // again). Returns the largest |dq_i|; +infinity with dq zero when the damped
    // matrix cannot be inverted.
    double dls_delta(int n, double lambda, double A[36], const double* Jt, const double e[6],
                     double* dq) const;

    bool use_poe() const { return use_poe_; }
    bool tool_set() const { return tool_set_; }
    bool incremental_damping() const { return incremental_damping_; }
    const PoeParams& poe_params() const { return poe_params_; }

protected:
    // Newton iteration with backtracking from seed to q for a target in the frame
    // fk delivers; update(q, e, dq) gives the class's joint step. At most 21 passes.
    template <class Update>
    int numeric_scheme(const NumericIkSpec& s, const Frame4x4 target, const double* seed, double* q,
                       Update&& update) const;
    // Restarts from random seeds within half the joint limits after the first
    // try (from the caller's seed) fails; try_from(seed) returns a result code.
    template <class Try>
    int restart_scheme(int n, int count, const double* lower, const double* upper,
                       const double* seed, Try&& try_from) const;
    // Damped least-squares fallback from q0 with the Jacobian J (6 x n) and the
    // error e at q0; the step is scaled down to a largest joint change of pi
    // (result -1), else the result is 0.
    int dls_scheme(int n, const double* J, const double e[6], const double* q0, double L,
                   double* q) const;
    // Jump check: true when the solver's result (code r, joints q) should be
    // replaced by the damped fallback: it failed or moved a joint further than L
    // from q0, and the arm at q0 is not near full stretch (the distance between
    // the origins of link-frame entries ea and eb is below reach - 10 mm).
    // Levenberg-Marquardt search from seed for a solve the plain iteration gave
    // up on (near a singular arm pose, where its full steps overshoot): 0 with q
    // written once the error norm is at most tol, else -1 with q untouched.
    template <class Jacobian>
    int lm_rescue(int n, const Frame4x4 target, const double* seed, double* q, double tol,
                  Jacobian&& jacobian) const;
    // numeric(target, seed, q); when it fails, lm_rescue with tol from the same
    // seed on the DH Jacobian. The numeric result code stays when both fail.
    template <class Numeric>
    int numeric_then_rescue(double tol, const Frame4x4 target, const double* seed, double* q,
                            Numeric&& numeric) const
    {
        const int r = numeric(target, seed, q);
        if (r == 0) return 0;
        // Near a singular arm pose the plain iteration overshoots; a damped
        // search from the same seed still finds the nearby solution.
        const int rescued = lm_rescue(chain_.n, target, seed, q, tol,
                                      [this](const double* c, double* J) { dh_chain_jacobian(chain_, c, J); });
        return rescued == 0 ? 0 : r;
    }
    // Forward kinematics over the class's chain: fk_by_poe (with the tool frame)
    // when poe, else the DH chain (the flange).
    void chain_fk(const double* q, Frame4x4 T, bool poe) const
    {
        if (poe)
            fk_by_poe(chain_.n, q, T, true);
        else
            dh_chain_fk(chain_, q, T);
    }
    // Every entry of frames from the DH chain: entry i = A1 * ... * A(i+1).
    void chain_link_frames(const double* q, LinkFrames* frames) const;
    // The damped fallback from seed: error of fk(seed) against the target and the
    // DH Jacobian at seed into dls_scheme.
    int dls_from_seed(const Frame4x4 target, const double* seed, double* q, double L) const;
    bool needs_fallback(int n, const double* q0, const double* q, double L, int r, double reach,
                        int ea, int eb) const;

    bool use_poe_;               // forward kinematics through fk_by_poe
    bool incremental_damping_;   // damping mode of the damped fallback
    bool tool_set_;              // a non-zero tool frame is set
    bool base_set_;              // a non-zero base frame is set
    PoseRpy tool_pose_;          // tool frame as the caller passed it (mm, rad)
    PoseRpy base_pose_;          // base frame as the caller passed it (mm, rad)
    Frame4x4 tool_frame_;        // tool frame (mm)
    Frame4x4 base_frame_;        // base frame (mm)
    Frame4x4 tool_frame_inv_;    // inverse of the tool frame
    Frame4x4 base_frame_inv_;    // inverse of the base frame
    PoeParams poe_params_;       // joint twists and home frame (m)
    DhChain chain_;              // the class's DH model with its twist sines and cosines precomputed
};

#include "model/kinematics_schemes.inl"
