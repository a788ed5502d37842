// Kinematics through the facade: the object of the running robot type between
// the user world frame with the TCP and the base frame with the flange, the
// joint ranges of the moment, and the derived computations. Each call takes
// the model snapshot once and works on its own copies.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "ry_config/joint_limits.h"
#include "maths/matrix_lib.h"
#include "model/robotics.h"
#include "model/robotics_model.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLineStepMax = 10.0;  // largest step of the line search (mm)
constexpr double kMinTcpLeverMm = 1e-6;    // a TCP that moves less than this per unit of joint motion does not move
constexpr double kLineEndTolMm = 1e-6;     // a line search this close to its target (mm) has arrived

bool known_type(int type)
{
    switch (type) {
    case 3: case 5: case 6: case 7: case 8: case 9: case 11: case 12: return true;
    default: return false;
    }
}

bool six_axis_type(int type)
{
    return type == 6 || type == 8 || type == 9 || type == 11 || type == 12;
}

bool has_link_frames(int type)
{
    return type == 5 || type == 6 || type == 7 || type == 9 || type == 11 || type == 12;
}

// out = L T R; R null leaves the right factor out.
void sandwich(const double L[16], const double T[16], const double* R, double out[16])
{
    double M[16];
    mat4_mul(L, T, M);
    if (R == nullptr)
        std::memcpy(out, M, sizeof M);
    else
        mat4_mul(M, R, out);
}

// out = W T C; W^-1 T C^-1. Under POE the object applies the TCP itself.
void apply_wt(const ModelSnapshot& s, bool poe, const double T[16], double out[16])
{
    sandwich(s.W, T, poe ? nullptr : s.C, out);
}

void remove_wt(const ModelSnapshot& s, bool poe, const double T[16], double out[16])
{
    sandwich(s.Winv, T, poe ? nullptr : s.Cinv, out);
}

void rotate_by(const double T[16], const double v[3], double out[3])
{
    double o[3];
    for (int r = 0; r < 3; ++r) o[r] = T[4 * r] * v[0] + T[4 * r + 1] * v[1] + T[4 * r + 2] * v[2];
    std::memcpy(out, o, sizeof o);
}

// Joint ranges of one inverse-kinematics call.
void ik_ranges(uint8_t clip_to_pi, double lower[kMaxJoints], double upper[kMaxJoints])
{
    std::memset(lower, 0, kMaxJoints * sizeof(double));
    std::memset(upper, 0, kMaxJoints * sizeof(double));
    get_joint_range(lower, upper);  // joint 7 of a seven-axis arm keeps its type range
    if (Rconfig::get_reduced_on()) Rconfig::get_reduced_joint_range(lower, upper);
    if (clip_to_pi) {
        for (int i = 0; i < 6; ++i) {
            if (lower[i] < -kPi) lower[i] = -kPi;
            if (upper[i] > kPi) upper[i] = kPi;
        }
    }
}

void jacobian6(const ModelSnapshot& s, const double q[7], double J[36])
{
    if (six_axis_type(robot_type) && s.k6) s.k6->jacobian(q, J);
}

}  // namespace

int Robotics::poe_in_use() { return get_poe_calibrated() != 0 ? 1 : 0; }

void Robotics::apply_world_tool(const Frame4x4 T, Frame4x4 out)
{
    apply_wt(*model_snapshot(), poe_in_use() != 0, T, out);
}

void Robotics::remove_world_tool(const Frame4x4 T, Frame4x4 out)
{
    remove_wt(*model_snapshot(), poe_in_use() != 0, T, out);
}

void Robotics::remove_tcp_offset(const Frame4x4 T, Frame4x4 out)
{
    mat4_mul(T, model_snapshot()->Cinv, out);
}

void Robotics::rotate_to_world(const double v[3], double out[3]) { rotate_by(model_snapshot()->W, v, out); }

void Robotics::rotate_to_base(const double v[3], double out[3]) { rotate_by(model_snapshot()->Winv, v, out); }

int Robotics::forward_kinematics(const JointArray q, Frame4x4 T)
{
    const auto s = model_snapshot();
    const int type = robot_type;
    std::memset(T, 0, 16 * sizeof(double));
    const KeloKinematicsBase* k = kinematics_of_type(*s, type);
    if (!known_type(type))
        stderr_printf("ERROR! Undefined robot type (%d)! FK MAY NOT WORK PROPERLY\n", type);
    if (k == nullptr) return 0;  // no model: the all-zero frame stays
    double B[16];
    k->fk(q, B);
    apply_wt(*s, k->use_poe(), B, T);
    return 0;
}

int Robotics::inverse_kinematics(const Frame4x4 target, const JointArray seed, JointArray q, uint8_t jump_limited,
                                 IkSolutionList* solutions, uint8_t clip_to_pi)
{
    const auto s = model_snapshot();
    const int type = robot_type;
    const KeloKinematicsBase* k = kinematics_of_type(*s, type);
    if (k == nullptr) return -1;
    double T[16];
    remove_wt(*s, k->use_poe(), target, T);
    double lower[kMaxJoints], upper[kMaxJoints];
    ik_ranges(clip_to_pi, lower, upper);
    const double L = kPi / FREQUENCY;
    const double J = Rconfig::get_allow_approx_motion() ? L : INFINITY;
    if (s->k6 && k == s->k6.get()) {
        return jump_limited ? s->k6->ik_jump_limited(T, seed, q, J)
                            : s->k6->ik_restarts(T, seed, q, lower, upper, solutions);
    }
    if (s->k7 && k == s->k7.get()) {
        return jump_limited ? s->k7->ik_jump_limited(T, seed, q, J) : s->k7->ik_restarts(T, seed, q, lower, upper);
    }
    return jump_limited ? s->k5->ik_jump_limited(T, seed, q, L)
                        : s->k5->ik_restarts(T, seed, q, lower, upper, solutions);
}

ModelResult Robotics::get_link_frames(const JointArray q, LinkFrames* frames)
{
    const auto s = model_snapshot();
    const KeloKinematicsBase* k = kinematics_of_type(*s, robot_type);
    if (!has_link_frames(robot_type) || k == nullptr) return ModelResult::kRefused;
    k->link_frames(q, frames);
    return ModelResult::kOk;
}

int Robotics::jacobian_6axis(const JointArray q, double J[36])
{
    jacobian6(*model_snapshot(), q, J);
    return 0;
}

double Robotics::dist_to_joint_axis(int n, const JointArray q, const double point[3])
{
    if (n <= 0 || n > kMaxJoints) return -1.0;
    LinkFrames f;
    std::memset(&f, 0, sizeof f);
    (void)get_link_frames(q, &f);  // no link frames: measured from the zero frames
    const double* R = f.rot[n - 1];
    const double a[3] = {R[2], R[5], R[8]};
    double d[3], c[3];
    vec_sub(3, point, f.origin[n - 1], d);
    vec_cross(d, a, c);
    return vec_norm(3, c);
}

ModelResult Robotics::tcp_speed_to_joint_speed(const JointArray target, double* speed, double v)
{
    const auto s = model_snapshot();
    double cur[kMaxJoints] = {};
    (void)read_joint_position(cur);  // no reader registered: the zero joints stand in
    double Jc[36] = {}, Jt[36] = {};
    jacobian6(*s, cur, Jc);
    jacobian6(*s, target, Jt);
    double u[6];
    for (int i = 0; i < 6; ++i) u[i] = target[i] - cur[i];
    vec_normalize(6, u);
    double sc[3] = {}, st[3] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 6; ++c) {
            sc[r] += Jc[6 * r + c] * u[c];
            st[r] += Jt[6 * r + c] * u[c];
        }
    }
    double sv[3];
    std::memcpy(sv, vec_dot(3, sc, sc) >= vec_dot(3, st, st) ? sc : st, sizeof sv);
    // The tool lever: joint 6 turning swings the TCP offset about its axis.
    LinkFrames f;
    std::memset(&f, 0, sizeof f);
    (void)get_link_frames(cur, &f);  // no link frames: no tool lever
    const double* R6 = f.rot[5];
    const double z6[3] = {R6[2] * u[5], R6[5] * u[5], R6[8] * u[5]};
    double world[6], tcp[6];
    Rconfig::get_world_tcp_offset(world, tcp);
    double lever[3], swing[3];
    mat3_mul_vec(R6, tcp, lever);
    vec_cross(z6, lever, swing);
    vec_add(3, sv, swing, sv);
    const double len = vec_norm(3, sv);
    if (len < kMinTcpLeverMm) return ModelResult::kRefused;
    double top = 0.0;
    for (int i = 0; i < 6; ++i) top = std::fmax(top, std::fabs(u[i] * v / len));
    *speed = top;
    return ModelResult::kOk;
}

int Robotics::ik_line_steps(const JointArray seed, const Frame4x4 start, const Frame4x4 target, JointArray q,
                            double step_mm)
{
    if (!(step_mm > 0.0 && step_mm <= kLineStepMax)) {
        stderr_printf("Given delta_d_mm (%lf) not appropriate! \n", step_mm);
        return kIkBadLineStep;
    }
    const double p0[3] = {start[3], start[7], start[11]};
    const double p1[3] = {target[3], target[7], target[11]};
    double d[3];
    vec_sub(3, p1, p0, d);
    vec_normalize(3, d);
    double F[16];
    std::memcpy(F, start, sizeof F);
    double from[kMaxJoints];
    std::memcpy(from, seed, sizeof from);
    double r = vec_distance(3, p1, p0);
    while (r >= kLineEndTolMm && r > step_mm) {
        F[3] += d[0] * step_mm;
        F[7] += d[1] * step_mm;
        F[11] += d[2] * step_mm;
        double sol[kMaxJoints];
        std::memcpy(sol, from, sizeof sol);
        const int res = inverse_kinematics(F, from, sol, 1, nullptr, 1);
        const double pf[3] = {F[3], F[7], F[11]};
        r = vec_distance(3, p1, pf);
        if (res != 0) {
            stderr_printf("IK failed, ret = %d\n", res);
            return res;
        }
        std::memcpy(from, sol, sizeof from);
    }
    return inverse_kinematics(target, from, q, 1, nullptr, 1);
}
