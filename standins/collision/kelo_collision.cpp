// Stand-in self-collision library: capsules between successive link origins.
// Reentrant: the configuration is a small value copied under a mutex at the
// start of each check; nothing else is shared.
#include "kelo_collision.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxLinks = 7;
constexpr int kMaxCapsules = kMaxLinks + 2;  // base column, links, tool
constexpr double kLinkRadiusMm = 30.0;       // every link capsule: a slim arm
// A link shorter than two capsule radii cannot keep its two neighbours apart
// (they would always touch): its end origins count as one point, and the
// neighbours become adjacent.
constexpr double kMergeMm = 2.0 * kLinkRadiusMm;

struct Config {
    bool ready = false;         // init has run
    int links = 6;              // movable links modelled
    double tool_len_mm = 0.0;   // tool capsule length along flange z (0: no tool)
    double tool_radius_mm = 0;  // tool capsule radius
    // Forced collision: when every recovered link-frame angle lies in its
    // interval, the check reports a collision (KELO_COLLISION_FORCE).
    bool force = false;
    double force_lo[kMaxLinks];
    double force_hi[kMaxLinks];
};

std::mutex g_mutex;
Config g_config;

// "lo:hi,lo:hi,..." in rad, one interval per joint from joint 1; a missing or
// empty entry leaves that joint unbounded.
void parse_force_box(const char* text, Config& c)
{
    for (int i = 0; i < kMaxLinks; ++i) {
        c.force_lo[i] = -INFINITY;
        c.force_hi[i] = INFINITY;
    }
    c.force = false;
    if (text == nullptr || text[0] == '\0')
        return;
    const char* p = text;
    for (int i = 0; i < kMaxLinks && *p; ++i) {
        double lo, hi;
        int used = 0;
        if (std::sscanf(p, "%lf:%lf%n", &lo, &hi, &used) == 2 && used > 0) {
            c.force_lo[i] = lo;
            c.force_hi[i] = hi;
            p += used;
        }
        while (*p && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
    }
    c.force = true;
}

struct Vec3 {
    double x, y, z;
};
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scale(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Shortest distance between segments p1-q1 and p2-q2 (closest-point method,
// with the degenerate cases of zero-length segments handled explicitly).
double segment_distance(Vec3 p1, Vec3 q1, Vec3 p2, Vec3 q2)
{
    const Vec3 d1 = sub(q1, p1), d2 = sub(q2, p2), r = sub(p1, p2);
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    const double eps = 1e-12;
    double s, t;
    if (a <= eps && e <= eps) {
        s = t = 0;
    } else if (a <= eps) {
        s = 0;
        t = clamp01(f / e);
    } else {
        const double c = dot(d1, r);
        if (e <= eps) {
            t = 0;
            s = clamp01(-c / a);
        } else {
            const double b = dot(d1, d2), denom = a * e - b * b;
            // Parallel segments (denom ~ 0): any s works; take 0 and clamp t.
            s = denom > eps ? clamp01((b * f - c * e) / denom) : 0.0;
            t = (b * s + f) / e;
            if (t < 0) {
                t = 0;
                s = clamp01(-c / a);
            } else if (t > 1) {
                t = 1;
                s = clamp01((b - c) / a);
            }
        }
    }
    const Vec3 c1 = add(p1, scale(d1, s)), c2 = add(p2, scale(d2, t));
    const Vec3 d = sub(c1, c2);
    return std::sqrt(dot(d, d));
}

// Angle of the link frame about its own z axis relative to the previous frame
// (modified DH: R_prev^T R_i = Rx(alpha) Rz(theta)).
double relative_angle(const double* r_prev, const double* r_i)
{
    // M00 = sum_k Rp[k][0] Ri[k][0], M01 = sum_k Rp[k][0] Ri[k][1]
    double m00 = 0, m01 = 0;
    for (int k = 0; k < 3; ++k) {
        m00 += r_prev[3 * k + 0] * r_i[3 * k + 0];
        m01 += r_prev[3 * k + 0] * r_i[3 * k + 1];
    }
    return std::atan2(-m01, m00);
}

// Frames the caller left unwritten (a five-axis arm checked as six links)
// have an all-zero rotation; the chain ends before the first of them.
int frames_given(const Config& c, const double* rotations)
{
    for (int i = 0; i < c.links; ++i) {
        double sum = 0;
        for (int k = 0; k < 9; ++k) sum += std::fabs(rotations[9 * i + k]);
        if (sum == 0.0) return i;
    }
    return c.links;
}

bool inside_force_box(const Config& c, const double* rotations)
{
    static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int links = frames_given(c, rotations);
    for (int i = 0; i < links; ++i) {
        const double* prev = i == 0 ? kIdentity : rotations + 9 * (i - 1);
        const double q = relative_angle(prev, rotations + 9 * i);
        if (q < c.force_lo[i] || q > c.force_hi[i])
            return false;
    }
    return true;
}

}  // namespace

extern "C" int kelo_self_collision_init(int n, const char* const* mesh_paths, int mesh_count)
{
    Config c;
    int links = (mesh_paths != nullptr && mesh_count > 1) ? mesh_count - 1 : n;
    if (links < 1) links = 1;
    if (links > kMaxLinks) links = kMaxLinks;
    c.links = links;
    parse_force_box(std::getenv("KELO_COLLISION_FORCE"), c);
    c.ready = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    c.tool_len_mm = g_config.tool_len_mm;
    c.tool_radius_mm = g_config.tool_radius_mm;
    g_config = c;
    return 0;
}

extern "C" int kelo_self_collision_check(const double* rotations, const double* origins, double* distance,
                                         double threshold)
{
    Config c;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        c = g_config;
    }
    if (!c.ready || rotations == nullptr || origins == nullptr)
        return -1;
    c.links = frames_given(c, rotations);
    if (c.links < 1)
        return -1;

    // Chain of distinct points: base, then each link origin, then the tool tip.
    Vec3 pts[kMaxCapsules + 1];
    double radius[kMaxCapsules];
    int np = 0;
    pts[np++] = {0, 0, 0};
    for (int i = 0; i < c.links; ++i) {
        Vec3 o = {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]};
        Vec3 d = sub(o, pts[np - 1]);
        if (std::sqrt(dot(d, d)) < kMergeMm)
            continue;  // coincident or close origins (intersecting axes, short offsets) add no capsule
        radius[np - 1] = kLinkRadiusMm;
        pts[np++] = o;
    }
    if (c.tool_len_mm > 0) {
        const double* r = rotations + 9 * (c.links - 1);
        Vec3 z = {r[2], r[5], r[8]};
        Vec3 flange = {origins[3 * (c.links - 1)], origins[3 * (c.links - 1) + 1], origins[3 * (c.links - 1) + 2]};
        radius[np - 1] = c.tool_radius_mm;
        pts[np++] = add(flange, scale(z, c.tool_len_mm));
    }
    const int capsules = np - 1;

    double best = INFINITY;
    for (int i = 0; i < capsules; ++i) {
        for (int j = i + 2; j < capsules; ++j) {  // neighbours share a joint: skipped
            double d = segment_distance(pts[i], pts[i + 1], pts[j], pts[j + 1]) - radius[i] - radius[j];
            if (d < best)
                best = d;
        }
    }
    if (distance != nullptr)
        *distance = std::isfinite(best) ? best : 1e9;
    // A forced collision keeps the geometric distance, so that a caller can
    // still tell whether the arm moves away from it or closer.
    if (c.force && inside_force_box(c, rotations))
        return 1;
    return best < threshold ? 1 : 0;
}

extern "C" int kelo_self_collision_set_tool(int tool_type, int count, const double* params)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (tool_type == 0) {
        g_config.tool_len_mm = 0;
        g_config.tool_radius_mm = 0;
        return 0;
    }
    if (count < 2 || params == nullptr)
        return -1;
    g_config.tool_len_mm = params[0] * 1000.0;
    g_config.tool_radius_mm = params[1] * 1000.0;
    return 0;
}

extern "C" int kelo_self_collision_set_customized_tool(int, const double*)
{
    return -1;
}
