#include "model/dyn_params.h"

#include <cmath>
#include <cstring>

namespace {

// One built-in table. Tables without measured centres of mass and inertias
// (com == nullptr) are estimates: only the masses are measured, the rest is
// derived from the link geometry by the cylinder rule of copy_to_link_params.
struct DynTable {
    int type;                  // robot type
    int joints;                // joint count
    const int* selectors;      // selectors that choose this table, ended by 0 (nullptr: any)
    double mass[7];            // link masses (kg)
    const double (*com)[3];    // measured centres of mass (m), or nullptr
    const double (*six)[6];    // measured inertias (Ixx, Ixy, Ixz, Iyy, Iyz, Izz), or nullptr
    bool wrist_link;           // the last link is the measured 0.17 kg wrist link
};

// Measured table of type 6, HD type 1.
constexpr double kType6Hd1Com[6][3] = {
    {0.00015, 0.02724, -0.01357}, {0.0367, -0.22088, 0.03356}, {0.06977, 0.1135, 0.01163},
    {-0.0002, 0.02, -0.026},      {0.06387, 0.02928, 0.0035},  {0, -0.00677, -0.01098},
};
constexpr double kType6Hd1Inertia[6][6] = {
    {0.005433, -9.864e-06, 2.68e-05, 0.004684, 0.000826936, 0.0031118},
    {0.0271342, -0.004736, -0.00068673, 0.0053854, 0.0047834, 0.0262093},
    {0.006085, 0.0015, -0.0009558, 0.0036652, -0.0018091, 0.0057045},
    {0.0046981, 6.486e-06, 1.404e-05, 0.0042541, 0.0002877, 0.00123664},
    {0.0013483, 0.00042677, -0.00028758, 0.00175694, -0.0001244, 0.002207},
    {9.3e-05, 0, 0, 5.87e-05, 3.6e-06, 0.000132},
};
// The measured wrist link (the last link of the type 6, HD type 1 table),
// shared by the tables flagged wrist_link.
constexpr double kWristMass = 0.17;
constexpr const double* kWristCom = kType6Hd1Com[5];
constexpr const double* kWristInertia = kType6Hd1Inertia[5];

constexpr int kHd1[] = {1, 0};
constexpr int kHd2[] = {2, 0};
constexpr int kHd3[] = {3, 0};
constexpr int kHd11[] = {11, 0};
constexpr int kType9Hd[] = {1, 4, 11, 0};
constexpr int kType12Hd[] = {1, 2, 3, 11, 0};
constexpr int kHw8350[] = {8350, 0};
constexpr int kHw8480[] = {8480, 0};

// clang-format off
const DynTable kTables[] = {
    {3, 7, nullptr,   {1.77, 1.51, 1.33, 1.43, 0.99, 0.9, 0.236},             nullptr, nullptr, false},
    {5, 5, kHd1,      {2.177, 2.011, 2.01, 1.206, 0.17},                      nullptr, nullptr, true},
    {5, 5, kHd2,      {2.459, 2.211, 2.158, 1.354, 0.17},                     nullptr, nullptr, true},
    {5, 5, kHd3,      {2.527, 2.242, 2.24, 1.345, 0.173},                     nullptr, nullptr, false},
    {5, 5, kHd11,     {2.3849, 2.164, 2.121, 1.3169, 0.17},                   nullptr, nullptr, true},
    {6, 6, kHd1,      {2.177, 2.011, 1.725, 1.211, 1.206, 0.17},              kType6Hd1Com, kType6Hd1Inertia, true},
    {6, 6, kHd2,      {2.459, 2.211, 1.925, 1.36, 1.354, 0.17},               nullptr, nullptr, true},
    {6, 6, kHd3,      {2.531, 2.242, 2.019, 1.361, 1.345, 0.173},             nullptr, nullptr, false},
    {6, 6, kHd11,     {2.3814, 2.2675, 1.875, 1.3192, 1.33854, 0.17},         nullptr, nullptr, true},
    {7, 7, kHd1,      {2.177, 1.716, 1.4854, 1.574, 1.209, 1.214, 0.17},      nullptr, nullptr, true},
    {7, 7, kHd2,      {2.459, 1.916, 1.6854, 1.774, 1.357, 1.362, 0.17},      nullptr, nullptr, true},
    {7, 7, kHd3,      {2.507, 2.1657, 1.98, 2.08, 1.36, 1.345, 0.17},         nullptr, nullptr, false},
    {7, 7, kHd11,     {2.382, 1.869, 1.6383, 1.7269, 1.3203, 1.325, 0.17},    nullptr, nullptr, true},
    {8, 6, kHw8350,   {2.3814, 3.6325, 1.7269, 2.04, 1.325, 0.17},            nullptr, nullptr, true},
    {9, 6, kType9Hd,  {1.411, 1.34, 0.953, 1.284, 0.804, 0.13},               nullptr, nullptr, false},
    {11, 6, kHw8480,  {2.28, 2.545, 1.836, 1.41, 1.354, 0.17},                nullptr, nullptr, true},
    {12, 6, kType12Hd, {4.807, 3.28, 2.237, 2.041, 1.385, 0.225},             nullptr, nullptr, false},
};
// clang-format on

bool selects(const DynTable& t, int selector)
{
    if (!t.selectors) return true;
    for (const int* s = t.selectors; *s != 0; ++s)
        if (*s == selector) return true;
    return false;
}

int joints_of_type(int type)
{
    for (const DynTable& t : kTables)
        if (t.type == type) return t.joints;
    return 0;
}

}  // namespace

void expand_inertia(int n, const double six[][6], double out[][3][3])
{
    for (int i = 0; i < n; ++i) {
        const double* v = six[i];
        const double m[3][3] = {{v[0], v[1], v[2]}, {v[1], v[3], v[4]}, {v[2], v[4], v[5]}};
        std::memcpy(out[i], m, sizeof(m));
    }
}

void cylinder_inertia(double m, double len, double r, const double u[3], double out[3][3])
{
    // I = m (3 r² + L²) / 12 (E - u uᵀ) + m r² / 2 u uᵀ
    const double across = m * (3.0 * r * r + len * len) / 12.0;
    const double along = m * r * r / 2.0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const double uu = u[a] * u[b];
            out[a][b] = across * ((a == b ? 1.0 : 0.0) - uu) + along * uu;
        }
}

DynParamSet::DynParamSet(int type, int selector)
{
    clear_valid();
    joints_ = joints_of_type(type);
    for (const DynTable& t : kTables) {
        if (t.type != type || !selects(t, selector)) continue;
        for (int i = 0; i < t.joints; ++i) {
            mass[i] = t.mass[i];
            if (t.com) {
                std::memcpy(CoM_trans[i], t.com[i], sizeof(CoM_trans[i]));
            } else {
                estimated_[i] = true;
            }
        }
        if (t.six) expand_inertia(t.joints, t.six, inertia_full);
        if (t.wrist_link && !t.com) {
            const int last = t.joints - 1;
            mass[last] = kWristMass;
            std::memcpy(CoM_trans[last], kWristCom, sizeof(CoM_trans[last]));
            const double six[1][6] = {{kWristInertia[0], kWristInertia[1], kWristInertia[2],
                                       kWristInertia[3], kWristInertia[4], kWristInertia[5]}};
            expand_inertia(1, six, &inertia_full[last]);
            estimated_[last] = false;
        }
        valid_ = true;
        return;
    }
}

void DynParamSet::copy_to_link_params(LinkParams& lp) const
{
    std::memcpy(lp.mass, mass, sizeof(mass));
    std::memcpy(lp.CoM_trans, CoM_trans, sizeof(CoM_trans));
    std::memcpy(lp.inertia_full, inertia_full, sizeof(inertia_full));
    for (int i = 0; i < joints_; ++i) {
        if (!estimated_[i]) continue;
        const double r = kEstimateLinkRadius;
        // The segment of link i runs from its joint to the next joint's origin,
        // which the next link's translation gives in this link's frame.
        double seg[3] = {0.0, 0.0, 0.0};
        if (i + 1 < joints_) std::memcpy(seg, lp.joint_trans[i + 1], sizeof(seg));
        const double len = std::sqrt(seg[0] * seg[0] + seg[1] * seg[1] + seg[2] * seg[2]);
        if (len >= kEstimateShortSegment) {
            const double u[3] = {seg[0] / len, seg[1] / len, seg[2] / len};
            for (int k = 0; k < 3; ++k) lp.CoM_trans[i][k] = seg[k] / 2.0;
            cylinder_inertia(mass[i], len, r, u, lp.inertia_full[i]);
        } else {
            // Compact link (wrist joints meeting in one point, or the flange):
            // a short cylinder about its own joint axis.
            const double z[3] = {0.0, 0.0, 1.0};
            for (int k = 0; k < 3; ++k) lp.CoM_trans[i][k] = 0.0;
            cylinder_inertia(mass[i], 2.0 * r, r, z, lp.inertia_full[i]);
        }
    }
}
