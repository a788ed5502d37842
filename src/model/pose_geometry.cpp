/*
 * Converts between a six-value pose and a row-major 4x4 transform; the second function inverts the
 * first's matrix entries, returning an equivalent pose, not necessarily the same angles.
 */
#include "model/pose_geometry.h"

#include <cmath>

void pose_to_frame(const double pose[6], double T[16])
{
    const double cr = std::cos(pose[3]), sr = std::sin(pose[3]);
    const double cp = std::cos(pose[4]), sp = std::sin(pose[4]);
    const double cy = std::cos(pose[5]), sy = std::sin(pose[5]);
    T[0] = cy * cp; T[1] = cy * sp * sr - sy * cr; T[2] = cy * sp * cr + sy * sr; T[3] = pose[0];
    T[4] = sy * cp; T[5] = sy * sp * sr + cy * cr; T[6] = sy * sp * cr - cy * sr; T[7] = pose[1];
    T[8] = -sp;     T[9] = cp * sr;                T[10] = cp * cr;               T[11] = pose[2];
    T[12] = 0.0;    T[13] = 0.0;                   T[14] = 0.0;                   T[15] = 1.0;
}

void frame_to_pose(const double T[16], double pose[6])
{
    pose[0] = T[3];
    pose[1] = T[7];
    pose[2] = T[11];
    const double r20 = T[8];
    // Within 1e-5 of pitch = +/-pi/2 roll and yaw cannot be told apart: the
    // whole rotation about the vertical goes into roll and yaw is 0.
    if (std::fabs(r20 + 1.0) < 1e-5) {
        pose[4] = M_PI / 2;
        pose[5] = 0.0;
        // With sin(pitch) = 1, T[1] and T[2] reduce to the sine and cosine of roll - yaw, so roll
        // 0.5 with yaw 0.2 returns as roll 0.3.
        pose[3] = std::atan2(T[1], T[2]);
    } else if (std::fabs(r20 - 1.0) < 1e-5) {
        pose[4] = -M_PI / 2;
        pose[5] = 0.0;
        // Here they are the negated sine and cosine of roll + yaw, hence both signs flip.
        pose[3] = std::atan2(-T[1], -T[2]);
    } else {
        // The root is |cos(pitch)|, never negative, so pitch 2.0 returns as about 1.14 with roll
        // and yaw turned by pi.
        pose[4] = std::atan2(-r20, std::sqrt(T[9] * T[9] + T[10] * T[10]));
        pose[3] = std::atan2(T[9], T[10]);
        pose[5] = std::atan2(T[4], T[0]);
    }
}
