/*
 * Holds the joint ranges of the arm types and checks target positions against them. A robot type
 * and hardware number select a constant row, which is copied to the caller or passed on to the
 * latched check. That check remembers per joint on which side the range was left and, through a
 * registered reader, compares the target with the current position to tell a move back from a move
 * further out. The latches are shared by all callers in the process, whichever type they check.
 * The min-max and hard-limit checks keep no state.
 */
#include "ry_config/joint_limits.h"

#include <cmath>

std::atomic<int> joint_limit_state[kMaxJoints] = {};

namespace {

// Atomic, so a reader can be registered while other threads are checking.
std::atomic<JointPositionReader> g_position_reader{nullptr};

constexpr double kPi = 3.141592653589793;
constexpr double k2Pi = 6.283185307179586;

// Only the first count entries are bounds; a trailing 0 must not be used as one, since it would
// describe a range from 0 to 0.
struct RangeRow {
    int count;                 // joints of the type
    double lower[kMaxJoints];  // rad
    double upper[kMaxJoints];  // rad
};

// Constants of the arms, not configuration. Unused trailing entries are 0.
constexpr RangeRow kType3 = {7,
                             {-k2Pi, -2.059, -k2Pi, -3.927, -k2Pi, -1.69297, -k2Pi},
                             {k2Pi, 2.0944, k2Pi, 0.19198, k2Pi, kPi, k2Pi}};
constexpr RangeRow kType7 = {7,
                             {-k2Pi, -2.059, -k2Pi, -0.19198, -k2Pi, -1.69297, -k2Pi},
                             {k2Pi, 2.0944, k2Pi, 3.927, k2Pi, kPi, k2Pi}};
// Narrower than kType7 at both ends of joint 2 and at the lower end of joint 4.
constexpr RangeRow kType7Narrow = {7,
                                   {-k2Pi, -2.043, -k2Pi, -0.10472, -k2Pi, -1.69297, -k2Pi},
                                   {k2Pi, 2.025, k2Pi, 3.927, k2Pi, kPi, k2Pi}};
constexpr RangeRow kType5 = {5,
                             {-k2Pi, -2.059, -3.927, -1.69297, -k2Pi, 0, 0},
                             {k2Pi, 2.0944, 0.19198, kPi, k2Pi, 0, 0}};
// Narrower than kType5 in joints 2 and 3 only.
constexpr RangeRow kType5Narrow = {5,
                                   {-k2Pi, -2.043, -3.823, -1.69297, -k2Pi, 0, 0},
                                   {k2Pi, 2.025, 0.175, kPi, k2Pi, 0, 0}};
constexpr RangeRow kType6 = {6,
                             {-k2Pi, -2.059, -3.927, -k2Pi, -1.69297, -k2Pi, 0},
                             {k2Pi, 2.0944, 0.19198, k2Pi, kPi, k2Pi, 0}};
constexpr RangeRow kType6Narrow = {6,
                                   {-k2Pi, -2.043, -3.823, -k2Pi, -1.69297, -k2Pi, 0},
                                   {k2Pi, 2.025, 0.175, k2Pi, kPi, k2Pi, 0}};
// Equals kType6 with the range of joint 3 mirrored.
constexpr RangeRow kType8 = {6,
                             {-k2Pi, -2.059, -0.19198, -k2Pi, -1.69297, -k2Pi, 0},
                             {k2Pi, 2.0944, 3.927, k2Pi, kPi, k2Pi, 0}};
constexpr RangeRow kType9 = {6,
                             {-k2Pi, -2.61799, -0.061087, -k2Pi, -2.1642, -k2Pi, 0},
                             {k2Pi, 2.61799, 5.235988, k2Pi, 2.1642, k2Pi, 0}};
// Joint 5 is the only one with less than two full turns either way.
constexpr RangeRow kType11 = {6,
                              {-k2Pi, -k2Pi, -k2Pi, -k2Pi, -1.69297, -k2Pi, 0},
                              {k2Pi, k2Pi, k2Pi, k2Pi, kPi, k2Pi, 0}};
constexpr RangeRow kType12 = {6,
                              {-k2Pi, -2.3038346, -4.2236968, -k2Pi, -2.1642, -k2Pi, 0},
                              {k2Pi, 2.3038346, 0.061087, k2Pi, 2.1642, k2Pi, 0}};

// The hardware number matters only for types 5, 6 and 7: 8404 still gets the wide row, 8405 the
// narrow one. The rows are static constants, so the pointer stays valid, but callers must handle
// nullptr unless they pass a listed type.
const RangeRow* row_of(int type, int hardware)
{
    const bool narrow = hardware >= kNarrowRangeModel;
    switch (type) {
    case 3: return &kType3;
    case 5: return narrow ? &kType5Narrow : &kType5;
    case 6: return narrow ? &kType6Narrow : &kType6;
    case 7: return narrow ? &kType7Narrow : &kType7;
    case 8: return &kType8;
    case 9: return &kType9;
    case 11: return &kType11;
    case 12: return &kType12;
    default: return nullptr;
    }
}

// Entries past the type's joint count keep what the caller put there; clip_reduced_joint_range
// relies on this to recognise missing joints.
void fill(const RangeRow& r, double lower[kMaxJoints], double upper[kMaxJoints])
{
    for (int i = 0; i < r.count; ++i) {
        lower[i] = r.lower[i];
        upper[i] = r.upper[i];
    }
}

void get_type(int type, double lower[kMaxJoints], double upper[kMaxJoints])
{
    // The hardware number is read at every call: it may be set after start.
    // An unknown type leaves both untouched, as declared.
    (void)joint_range_of(type, model_number, lower, upper);
}

// The type must have a row, because the pointer is used without a test; the callers below pass
// fixed types that do.
int check_type(int type, const double q[kMaxJoints])
{
    const RangeRow* r = row_of(type, model_number);
    // A copy of the table: the check never works on the constants themselves.
    double lower[kMaxJoints] = {}, upper[kMaxJoints] = {};
    fill(*r, lower, upper);
    // The order of the bounds changes here: fill takes lower first, check_joint_range takes upper
    // first.
    return check_joint_range(r->count, q, upper, lower);
}

}  // namespace

void set_joint_position_reader(JointPositionReader reader)
{
    g_position_reader.store(reader);
}

JointTableResult read_joint_position(double q[kMaxJoints])
{
    // Loaded once, so the null test and the call use the same pointer.
    const JointPositionReader reader = g_position_reader.load();
    if (reader == nullptr) return JointTableResult::kNone;
    reader(q);
    return JointTableResult::kOk;
}

int joint_count_of_type(int type)
{
    // Any hardware number would do, since the wide and narrow rows of a type have the same count.
    const RangeRow* r = row_of(type, 0);
    return r ? r->count : 0;
}

JointTableResult joint_range_of(int type, int hardware, double lower[kMaxJoints], double upper[kMaxJoints])
{
    const RangeRow* r = row_of(type, hardware);
    if (!r) return JointTableResult::kNone;
    fill(*r, lower, upper);
    return JointTableResult::kOk;
}

void get_joint_range(double lower[kMaxJoints], double upper[kMaxJoints])
{
    // While robot_type has no table, as with its start value 0, the arrays keep their contents, so
    // callers should fill them beforehand.
    get_type(robot_type, lower, upper);
}

void get_joint_range_type3(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(3, lower, upper); }
void get_joint_range_type5(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(5, lower, upper); }
void get_joint_range_type6(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(6, lower, upper); }
void get_joint_range_type7(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(7, lower, upper); }
void get_joint_range_type8(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(8, lower, upper); }
void get_joint_range_type9(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(9, lower, upper); }
void get_joint_range_type11(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(11, lower, upper); }
void get_joint_range_type12(double lower[kMaxJoints], double upper[kMaxJoints]) { get_type(12, lower, upper); }

int check_joint_range_type3(const double q[kMaxJoints]) { return check_type(3, q); }
int check_joint_range_type5(const double q[kMaxJoints]) { return check_type(5, q); }
int check_joint_range_type6(const double q[kMaxJoints]) { return check_type(6, q); }
int check_joint_range_type7(const double q[kMaxJoints]) { return check_type(7, q); }
int check_joint_range_type8(const double q[kMaxJoints]) { return check_type(8, q); }
int check_joint_range_type9(const double q[kMaxJoints]) { return check_type(9, q); }
int check_joint_range_type11(const double q[kMaxJoints]) { return check_type(11, q); }
int check_joint_range_type12(const double q[kMaxJoints]) { return check_type(12, q); }

// Each joint takes one of two paths. Without a latch, or without a known position, the target
// alone is compared with the widened range and sets the latch. With both, the current position
// decides the side, and the target is judged by its direction from there.
int check_joint_range(int count, const double q[kMaxJoints], const double upper[kMaxJoints],
                      const double lower[kMaxJoints])
{
    // Keeps the index within the fixed-size arrays and the latch table; a count of 0 or less skips
    // the loop and returns 0.
    if (count > kMaxJoints) count = kMaxJoints;
    int mask = 0;
    bool have_pos = false;
    double cur[kMaxJoints] = {};
    for (int i = 0; i < count; ++i) {
        const double U = upper[i] + kJointRangeTolerance;
        const double L = lower[i] - kJointRangeTolerance;
        int latch = joint_limit_state[i].load(std::memory_order_relaxed);
        // The reader is called only once a latched joint turns up, so a call without latches does
        // not need the position.
        if (latch != 0 && !have_pos) {
            // The position is read once per call into a private copy.
            const JointPositionReader reader = g_position_reader.load();
            if (reader) {
                reader(cur);
                have_pos = true;
            }
        }
        if (latch == 0 || !have_pos) {
            // Written so that a NaN target is reported instead of passing.
            if (q[i] > U) {
                joint_limit_state[i].store(1, std::memory_order_relaxed);
                mask |= 1 << i;
            } else if (q[i] < L) {
                joint_limit_state[i].store(-1, std::memory_order_relaxed);
                mask |= 1 << i;
            } else if (q[i] >= L && q[i] <= U) {
                // Without a position, a target back inside the range is what releases the latch.
                if (latch != 0) joint_limit_state[i].store(0, std::memory_order_relaxed);
            } else {
                mask |= 1 << i;
            }
            continue;
        }
        const double c = cur[i];
        latch = c > U ? 1 : (c < L ? -1 : 0);
        // The product is positive when the target lies further out than the joint does now. With
        // an upper limit of 2.0944 and the joint at 2.15, a target of 2.18 gives +0.03 and is
        // reported, while 2.12 gives -0.03 and passes, as does holding at 2.15.
        if (latch * (q[i] - c) > 0.0 || std::isnan(q[i])) mask |= 1 << i;
        // A target strictly inside releases the latch even while the joint is still outside, so
        // the next call uses the plain comparison again.
        if (q[i] > L && q[i] < U) latch = 0;
        joint_limit_state[i].store(latch, std::memory_order_relaxed);
    }
    return mask;
}

// Takes lower before upper, the reverse of check_joint_range. NaN needs its own test because both
// comparisons are false for it.
int check_joint_range_minmax(const double q[kMaxJoints], const double lower[kMaxJoints],
                             const double upper[kMaxJoints])
{
    int mask = 0;
    for (int i = 0; i < 6; ++i)
        if (q[i] > upper[i] || q[i] < lower[i] || std::isnan(q[i])) mask |= 1 << i;
    return mask;
}

int check_hard_joint_range(int count, const double q[kMaxJoints])
{
    if (count > kMaxJoints) count = kMaxJoints;
    int mask = 0;
    // A target of 13 rad for joint 3 alone gives mask 4.
    for (int i = 0; i < count; ++i)
        if (q[i] > kHardJointLimit || q[i] < -kHardJointLimit || std::isnan(q[i])) mask |= 1 << i;
    return mask;
}

int check_hard_joint_range6(const double q[kMaxJoints])
{
    return check_hard_joint_range(6, q);
}
