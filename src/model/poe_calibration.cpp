// Product-of-exponentials calibration of one arm: the per-arm file, its checks,
// and the joint-to-joint relations derived from an accepted calibration.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "debug/log_write_buf.h"
#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"
#include "model/robotics.h"
#include "ry_config/joint_limits.h"
#include "model/kinematics_base.h"
#include "maths/twist_ops.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr double kTwistMax = 1.1;            // largest magnitude of a twist element
constexpr double kHomeDeviationMax = 0.02;   // largest home-position distance from the DH model (m)
constexpr double kAxisUnitTol = 1e-3;        // tolerance of |omega| = 1
constexpr double kHomeOrthoTol = 1e-6;       // tolerance of R^T R = I of the home rotation
// Sum of the squares of all twist elements below which the file holds no
// twists. It adds the rotation axes (unitless) and the linear parts (m), as
// only an all-zero table is meant to fall below it.
constexpr double kAllZeroTwistSum2 = 1e-6;
constexpr int kPoeTwists = 6;                // twists read from the file

std::mutex g_relations_mutex;                // guards the table below (command threads only)
double g_relations[7][6] = {};               // joint n in joint n-1 (m, rad); row 7 zero
bool g_relations_valid = false;              // the last load computed the table

void invalidate_relations()
{
    std::lock_guard<std::mutex> lock(g_relations_mutex);
    g_relations_valid = false;
}

// Serial numbers of letters and digits only make a file name; anything else
// (path separators, dots, blanks) would let the name point elsewhere.
bool serial_usable(const std::string& sn)
{
    if (sn.empty()) return false;
    for (char c : sn) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// Relation table from the DH rotations at zero joints and the POE twists.
void relations_from(const LinkFrames& dh, const PoeParams& p, double table[7][6])
{
    double o[kPoeTwists][3] = {};
    double R[kPoeTwists][9] = {};
    double foot2_of_1[3] = {};
    bool have_foot2 = false;
    double points[kPoeTwists][3];
    for (int n = 0; n < kPoeTwists; ++n) twist_axis_point(p.twist[n], points[n]);
    for (int n = 0; n < kPoeTwists; ++n) {
        if (n == kPoeTwists - 1) {
            frame_rotation(p.home, R[n]);
            o[n][0] = p.home[3];
            o[n][1] = p.home[7];
            o[n][2] = p.home[11];
            break;
        }
        double f1[3], f2[3];
        // Parallel neighbours have no unique perpendicular: o_n keeps what it had.
        if (common_perpendicular(f1, f2, points[n], points[n + 1], p.twist[n], p.twist[n + 1]) != SolveResult::kOk) {
            stderr_printf("d1, d2 parallel! can not compute common perpendicular!!\n");
        } else {
            std::memcpy(o[n], f1, sizeof f1);
            if (n == 0) {
                std::memcpy(foot2_of_1, f2, sizeof f2);
                have_foot2 = true;
            }
        }
        // Joint 2 sits on the perpendicular of axes 1 and 2, which stays defined
        // on arms whose axes 2 and 3 are parallel.
        if (n == 1 && have_foot2) std::memcpy(o[n], foot2_of_1, sizeof foot2_of_1);
        align_frame_z(dh.rot[n], p.twist[n], R[n]);
    }
    std::memset(table, 0, 7 * 6 * sizeof(double));
    for (int n = 0; n < kPoeTwists; ++n) {
        double T[16];
        if (n == 0) {
            rot_pos_to_frame(R[0], o[0], T);
        } else {
            double Rt[9], Rrel[9], d[3], prel[3];
            mat_transpose(3, 3, R[n - 1], Rt);
            mat_mul(3, 3, 3, Rt, R[n], Rrel);
            vec_sub(3, o[n], o[n - 1], d);
            mat3_mul_vec(Rt, d, prel);
            rot_pos_to_frame(Rrel, prel, T);
        }
        frame_to_pose(T, table[n]);
    }
}

void print_relations(const double table[7][6])
{
    stderr_printf("===== --- =====\nCALculated adjacent joint xyz-rpy relations:\n");
    for (int n = 0; n < kPoeTwists; ++n) {
        for (int k = 0; k < 6; ++k) stderr_printf("%lf,\t", table[n][k]);
        stderr_printf("\n");
    }
}

void store_relations(const double table[7][6])
{
    print_relations(table);
    std::lock_guard<std::mutex> lock(g_relations_mutex);
    std::memcpy(g_relations, table, sizeof g_relations);
    g_relations_valid = true;
}

// Reads and checks the file into p: kOk or the first fault.
PoeResult read_poe_file(const std::string& path, const KeloKinematicsBase& k, int axes, PoeParams* p)
{
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::Exception& e) {
        log_printf("Read POE config Exception caught: %s\n", e.what());
        return PoeResult::kNoFile;
    }
    if (root.size() != 7) {
        log_printf("Reading POE config failed (number incorrect), use default DH instead\n");
        return PoeResult::kEntryCount;
    }
    if (!root.IsMap()) {
        log_printf("Bad POE config configuration format!\n");
        return PoeResult::kNotMap;
    }
    std::memset(p, 0, sizeof *p);
    double sum = 0.0;
    try {
        for (int n = 0; n < kPoeTwists; ++n) {
            const YAML::Node tw = root["JOINT_TWIST" + std::to_string(n + 1)];
            for (int j = 0; j < 6; ++j) {
                const double v = tw[j].as<double>();
                if (!std::isfinite(v) || std::fabs(v) > kTwistMax) {
                    log_printf("DATA RANGE ABNORMAL! at JOINT_TWIST [%d, %d]\n", n, j);
                    return PoeResult::kRange;
                }
                p->twist[n][j] = v;
                sum += v * v;
            }
        }
        if (sum < kAllZeroTwistSum2) {
            log_printf("[POE ERROR]: read ALL ZERO twist, Use DH parameter instead!\n");
            return PoeResult::kImplausible;
        }
        // A twist axis of the arm's joints must be a unit direction, or the
        // exponential is no rotation at all.
        for (int n = 0; n < kPoeTwists && n < axes; ++n) {
            if (std::fabs(vec_norm(3, p->twist[n]) - 1.0) > kAxisUnitTol) {
                log_printf("DATA RANGE ABNORMAL! at JOINT_TWIST [%d, %d]\n", n, 0);
                return PoeResult::kRange;
            }
        }
        const YAML::Node home = root["HOME_TF"];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const double v = home[r][c].as<double>();
                if (!std::isfinite(v)) {
                    log_printf("DATA RANGE ABNORMAL! at HOME_TF [%d, %d]\n", r, c);
                    return PoeResult::kRange;
                }
                p->home[4 * r + c] = v;
            }
        }
    } catch (const YAML::Exception& e) {
        log_printf("BAD type! Read POE config Exception caught: %s\n", e.what());
        return PoeResult::kBadValue;
    }
    // The home rotation must be a rotation: R^T R = I element by element.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double s = 0.0;
            for (int k2 = 0; k2 < 3; ++k2) s += p->home[4 * k2 + r] * p->home[4 * k2 + c];
            if (std::fabs(s - (r == c ? 1.0 : 0.0)) > kHomeOrthoTol) {
                log_printf("DATA RANGE ABNORMAL! at HOME_TF [%d, %d]\n", r, c);
                return PoeResult::kRange;
            }
        }
    }
    const double zero[kMaxJoints] = {};
    double T[16];
    k.fk(zero, T);
    const double d[3] = {T[3] / 1000.0 - p->home[3], T[7] / 1000.0 - p->home[7], T[11] / 1000.0 - p->home[11]};
    const double dev = vec_norm(3, d);
    stderr_printf("home position deviate: %lf m\n", dev);
    if (dev > kHomeDeviationMax) {
        log_printf("[POE ERROR]: HOME POSITION DEVIATE too much! (%lf mm), Use DH parameter instead!\n", dev * 1000.0);
        return PoeResult::kImplausible;
    }
    return PoeResult::kOk;
}

}  // namespace

PoeResult Robotics::load_poe_calibration(KeloKinematicsBase* k)
{
    const std::string sn = Rconfig::get_robot_sn();
    PoeParams p;
    PoeResult r;
    if (!serial_usable(sn)) {
        log_printf("Read POE config Exception caught: %s\n",
                   sn.empty() ? "no robot serial number" : "robot serial number not usable as a file name");
        r = PoeResult::kNoFile;
    } else {
        r = read_poe_file("./poe_calibration_" + sn + ".yaml", *k, joint_count_of_type(robot_type), &p);
    }
    if (r != PoeResult::kOk) {
        // The object stays on its DH model; an earlier accepted calibration no
        // longer describes it.
        invalidate_relations();
        set_poe_calibrated(0);
        return r;
    }
    LinkFrames dh;
    std::memset(&dh, 0, sizeof dh);
    const double zero[kMaxJoints] = {};
    k->link_frames(zero, &dh);  // DH link frames: the object has no POE yet
    k->set_poe_params(p, true);
    set_poe_calibrated(1);
    double world[6], tcp[6];
    Rconfig::get_world_tcp_offset(world, tcp);
    (void)k->set_tool_frame(tcp);  // stored by the configuration only with an inverse
    double table[7][6];
    relations_from(dh, p, table);
    store_relations(table);
    return PoeResult::kOk;
}

void Robotics::calc_adjacent_relations(const PoeParams& p, double table[7][6])
{
    LinkFrames dh;
    std::memset(&dh, 0, sizeof dh);
    const double zero[kMaxJoints] = {};
    (void)get_link_frames(zero, &dh);  // no link frames: the zero frames stand in
    relations_from(dh, p, table);
    store_relations(table);
}

int Robotics::get_adjacent_relations(double out[42])
{
    std::lock_guard<std::mutex> lock(g_relations_mutex);
    if (!g_relations_valid) return 0;
    std::memcpy(out, g_relations, sizeof g_relations);
    return 1;
}
