#pragma once
// Rigid-body dynamics of the arm by the recursive Newton-Euler algorithm over
// the link parameters of the robot type, with the joint friction added, the
// payload on the last link and the direction of gravity. SI units throughout
// (m, kg, kg·m², rad, N·m); only the payload's centre of mass arrives in mm.
//
// Concurrency: a dynamic_model object is never changed once published. Every
// change (rebuild, payload, gravity, friction sensitivity) builds a changed
// copy and publishes it in one atomic step; a computation takes the model of
// the moment and keeps all its recursion state on its own stack, so the motor
// loop and command threads compute concurrently without a lock and without
// allocating, and an old model is released when its last user drops it.
#include <memory>

#include "model/dyn_param_files.h"
#include "model/dyn_params.h"
#include "model/friction_model.h"

// Gravity (m/s²) along the gravity direction.
constexpr double kGravity = 9.81;

// Result of the model's changes and of the computations with the process-wide
// model.
enum class DynResult : int {
    kOk = 0,
    kRefused = -1,  // no model built yet, or an input out of range (a gravity direction not of unit
                    // length, a negative or vanishing payload, a link mass below the built-in one, a
                    // sensitivity level above 5, a joint outside the model): outputs untouched
};

// Tolerances of the model's inputs.
constexpr double kGravityDirUnitTol2 = 1e-4;  // |dir|^2 this close to 1 counts as a unit direction
constexpr double kMinLastLinkMassKg = 1e-4;   // the last link with its payload must weigh more than this (kg)
constexpr double kNoPayloadMassKg = 1e-4;     // an identified mass this close to the built-in one is no payload (kg)

// Torque constant per joint 1 .. 6 (N·m per drive current unit x 100): the
// servo bus selects the hardware's constants, the model reads them by address.
extern double torque_const[6];

class dynamic_model {
public:
    // Initialises the model data for joints joints from lp (all seven links are
    // copied; only the first joints are used), loads the friction parameters
    // of config_file on top of the friction values already held (all kept
    // when the file is refused) and writes the link file. torque_const points to
    // the drives' table of 6 torque constants (N·m/A), read at every use so
    // that a later change of the table is seen; joint 7, beyond the table,
    // uses joint 6's constant (same drive size on the wrist). May be null (no
    // static offset). Returns the result of reading the friction file.
    [[nodiscard]] DynParamResult Dyn_model(int joints, const LinkParams& lp, const char* config_file,
                                           const double* torque_const);

    // Reads the friction parameters for joints_ joints from path into the
    // model's table; prints "parse_dyn_param() failed!" on failure.
    [[nodiscard]] DynParamResult load_friction_params(const char* path);

    // a0 = -9.81 x dir; kRefused with a message when |dir|² differs from 1 by
    // more than kGravityDirUnitTol2 (a0 unchanged).
    [[nodiscard]] DynResult SetGravity(const double dir[3]);
    // Sensitivity level 0..5 of the restrained friction; kRefused above 5.
    [[nodiscard]] DynResult SetFricSensitivity(unsigned level);
    // Replaces the payload: mass (kg, >= 0) at com_mm (mm, last link's frame).
    [[nodiscard]] DynResult set_user_load(const double com_mm[3], double mass);
    // Turns an identified last link (mass kg, centre of mass m) into a payload
    // (mass kg, centre of mass mm); the last link's centre of mass becomes
    // link_com. kRefused for a link mass below the built-in one.
    [[nodiscard]] DynResult GetLoadParamFromIden(double* load_mass, double load_com_mm[3], const double link_com[3],
                                                 double link_mass);

    // Rigid-body torques (joints_ values).
    void rne(const double* q, const double* dq, const double* ddq, double* tau) const;
    // Rigid-body torques and the same plus plain friction (derated by temps,
    // which may be null) and the static offset.
    void model_torques(double* tau_fri, double* tau_rb, const double* q, const double* dq,
                       const double* ddq, const int* temps) const;
    // Rigid-body torques at zero acceleration plus the restrained friction and
    // the static offset.
    void hold_torques(const double* q, const double* dq, double* tau, const int* temps) const;
    // Rigid-body torques plus plain friction without derating, plus the static offset.
    void torques(double* tau, const double* q, const double* dq, const double* ddq) const;
    // Gravity load only: zero velocities and accelerations, no friction.
    void gravity_torques(double* tau, const double* q) const;
    // 1 when joint i's a - b stays within its static friction, else 0 with *excess.
    int within_static_friction(int i, const double* a, const double* b, double* excess) const;
    // Friction of joint i at speed v added to *tau; kRefused for i outside 0..joints-1.
    [[nodiscard]] DynResult add_joint_friction(double* tau, int i, double v) const;

    int joints() const { return dof_; }
    const FrictionParams& friction() const { return fric_; }
    FrictionParams& friction() { return fric_; }
    const FricSensitivity& sensitivity() const { return sens_; }
    FricSensitivity& sensitivity() { return sens_; }
    const double* gravity_acc() const { return a0_; }
    double last_link_mass() const { return mass_[dof_ - 1]; }
    const double* last_link_com() const { return com_[dof_ - 1]; }
    double control_rate() const { return rate_; }
    void set_control_rate(double hz) { rate_ = hz; }
    DynParamResult init_result() const { return init_result_; }
    // Number of this build (differencing state belongs to one build).
    unsigned long build_id() const { return build_id_; }
    void set_build_id(unsigned long id) { build_id_ = id; }
    // Torque constants of the first joints_ joints (N·m/A).
    void torque_constants(double kt[7]) const;

private:
    // Adds the plain or restrained friction (motion signs of dq, derating by
    // temps) and the static offset to tau.
    void add_friction(double* tau, const double* dq, bool restrained, const int* temps) const;

    int dof_ = 0;                          // number of joints (5, 6 or 7)
    double mass_[7] = {};                  // link mass (kg); the last one carries the payload
    double trans_[7][3] = {};              // origin of frame i in frame i-1 (m)
    double com_[7][3] = {};                // centre of mass of link i in frame i (m)
    double inertia_[7][9] = {};            // inertia of link i about its centre of mass (kg·m², row-major)
    double rot_[7][9] = {};                // orientation of frame i in frame i-1 at q = 0 (row-major)
    double m0_ = 0.0;                      // last link's own mass at creation (kg)
    double c0_[3] = {};                    // last link's own centre of mass at creation (m)
    double a0_[3] = {0.0, 0.0, kGravity};  // base acceleration = -9.81 x gravity direction (m/s²)
    FrictionParams fric_ = {};             // friction parameters
    FricSensitivity sens_ = kDefaultFricSensitivity;  // restrained-friction speed band
    const double* torque_const_ = nullptr; // the drives' 6 torque constants (N·m/A), read at use
    double rate_ = 100.0;                  // control rate of the differencing (Hz)
    DynParamResult init_result_ = DynParamResult::kOk;  // result of the last Dyn_model
    unsigned long build_id_ = 0;           // number of the build this model came from
};

// ---- The process-wide model ----

// Builds a new model (the friction values and the sensitivity of the previous
// one carried over), makes it the process-wide model and returns its result.
[[nodiscard]] DynParamResult dyn_model_init(int joints, const LinkParams& lp, const char* config_file, const double* torque_const,
                   double rate_hz);
// The model of the moment (null before the first build). Hold the pointer only
// for the computation at hand.
std::shared_ptr<const dynamic_model> dyn_model_current();

// Changes of the process-wide model: the change's result; kRefused without a model.
[[nodiscard]] DynResult dyn_set_user_load(const double com_mm[3], double mass);
[[nodiscard]] DynResult dyn_set_gravity(const double dir[3]);
[[nodiscard]] DynResult dyn_set_fric_sensitivity(unsigned level);
[[nodiscard]] DynResult dyn_get_load_param_from_iden(double* load_mass, double load_com_mm[3],
                                                     const double link_com[3], double link_mass);

// Computations with the process-wide model: kRefused (outputs untouched)
// before the first build. Arrays of joint values hold 7 doubles; outputs
// receive the model's joint count of values.
[[nodiscard]] DynResult dyn_model_torques(double* tau_fri, double* tau_rb, const double* q, const double* dq,
                                          const double* ddq, const int* temps);
[[nodiscard]] DynResult dyn_hold_torques(const double* q, const double* dq, double* tau, const int* temps);
[[nodiscard]] DynResult dyn_torques(double* tau, const double* q, const double* dq, const double* ddq);
[[nodiscard]] DynResult dyn_gravity_torques(double* tau, const double* q);
// Velocities and accelerations by differencing successive calls at the
// model's control rate (the first call after a build uses zero), then
// dyn_torques.
[[nodiscard]] DynResult dyn_torques_from_joints(const double* q, double* tau);
// A verdict, not a result code: 1 within static friction, 0 with *excess outside, -1
// without a model.
int dyn_within_static_friction(int i, const double* a, const double* b, double* excess);
[[nodiscard]] DynResult dyn_add_joint_friction(double* tau, int i, double v);
