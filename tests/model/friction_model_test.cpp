// Friction model, sensitivity levels and the friction and link files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "model/dyn_param_files.h"
#include "model/friction_model.h"

namespace {

// Gives all seven joints the same values, so a test may look at any index and need not care how
// many joints it uses.
FrictionParams params_with(double cp, double cn, double dp, double dn, double st, double rr)
{
    FrictionParams f = {};
    for (int i = 0; i < 7; ++i) {
        f.coulomb_p[i] = cp;
        f.coulomb_n[i] = cn;
        f.damping_p[i] = dp;
        f.damping_n[i] = dn;
        f.static_[i] = st;
        f.restrained_ratio[i] = rr;
    }
    return f;
}

std::string scratch_dir()
{
    // mkdtemp fills in the X characters of this local array; the returned string is a copy, so it
    // outlives the array.
    char tmpl[] = "/tmp/fricXXXXXX";
    return mkdtemp(tmpl);
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& text)
{
    const std::string p = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the caller passes the path to the parser.
    std::ofstream(p) << text;
    return p;
}

// The number n counts from 1, as in the file. The body must bring its own indentation, since that
// is what nests it under the axis key.
std::string axis(int n, const std::string& body)
{
    return "KELO_AXIS" + std::to_string(n) + ":\n" + body;
}

// All six keys with values inside their ranges, and different from each other so that a swapped
// key would be noticed.
const char* kGoodAxis =
    "  coulomb_p: 1.1\n  coulomb_n: 1.2\n  damping_p: 0.3\n  damping_n: 0.4\n  static: 2.5\n"
    "  restrained_ratio: 0.8\n";

}  // namespace

TEST(Friction, PlainFrictionByDirectionAndStandstill)
{
    const FrictionParams f = params_with(1.0, 2.0, 0.5, 0.25, 0.5, 1.0);
    const double v[3] = {1e-4, -0.5, 0.8};
    const int sign[3] = {motion_sign(v[0]), motion_sign(v[1]), motion_sign(v[2])};
    // 1e-4 rad/s itself still counts as standstill, so this joint gets no friction at all, not
    // even the Coulomb part.
    EXPECT_EQ(sign[0], 0);
    double tau[3] = {0, 0, 0};
    apply_joint_friction(f, kDefaultFricSensitivity, 3, tau, v, sign, false, nullptr);
    EXPECT_EQ(tau[0], 0.0);
    // Moving backward takes the _n values and both parts turn negative: -0.125 - 2.0 = -2.125. The
    // forward joint below gets 0.4 + 1.0 = 1.4.
    EXPECT_DOUBLE_EQ(tau[1], -0.5 * 0.25 - 2.0);
    EXPECT_DOUBLE_EQ(tau[2], 0.8 * 0.5 + 1.0);
}

TEST(Friction, TemperatureDerating)
{
    const FrictionParams f = params_with(1, 1, 1, 1, 2.5, 1);
    struct Case {
        int temp;
        double expect;
    } cases[] = {{45, std::exp(-0.47)}, {10, std::exp(0.3525)}, {91, 1.0}, {0, 1.0}, {90, std::exp(-0.0235 * 65)}};
    for (const Case& c : cases) {
        int temps[7] = {c.temp, c.temp, c.temp, c.temp, c.temp, c.temp, c.temp};
        EXPECT_NEAR(friction_derating(f, 0, temps), c.expect, 1e-12) << c.temp;
    }
    EXPECT_NEAR(std::exp(-0.47), 0.625, 1e-3);
    EXPECT_NEAR(std::exp(0.3525), 1.4226, 1e-4);
    EXPECT_EQ(friction_derating(f, 0, nullptr), 1.0);
    // With a static value of 0.5 in place of 2.5 the temperature has no effect, so the same 45
    // degrees gives a factor of 1.
    const FrictionParams no_ref = params_with(1, 1, 1, 1, 0.5, 1);
    int temps[7] = {45, 45, 45, 45, 45, 45, 45};
    EXPECT_EQ(friction_derating(no_ref, 0, temps), 1.0);
    // The derating scales the plain friction.
    const double v[1] = {1.0};
    const int s[1] = {1};
    double tau[1] = {0};
    apply_joint_friction(f, kDefaultFricSensitivity, 1, tau, v, s, false, temps);
    // Undiminished friction is 1.0 * 1 + 1 = 2.0, so the derated torque is about 1.25. Viscous and
    // Coulomb parts are scaled together.
    EXPECT_NEAR(tau[0], 2.0 * std::exp(-0.47), 1e-12);
}

TEST(Friction, RestrainedBlendBySensitivity)
{
    FricSensitivity s = kDefaultFricSensitivity;
    ASSERT_EQ(set_fric_sensitivity(&s, 2), 0);
    EXPECT_EQ(friction_blend(s, 0.1), 1.0);
    // The blend depends on the size of the speed, not its sign, and falls from 1 to 0 as the speed
    // rises. At level 2, 0.7 rad/s is halfway.
    EXPECT_NEAR(friction_blend(s, -0.7), 0.5, 1e-12);
    EXPECT_EQ(friction_blend(s, 1.2), 0.0);
    ASSERT_EQ(set_fric_sensitivity(&s, 1), 0);
    EXPECT_NEAR(friction_blend(s, 0.0), 1.0, 1e-12);
    // Level 1 fades over 0 to 1 rad/s, so 0.25 rad/s leaves 1 - 0.25 = 0.75.
    EXPECT_NEAR(friction_blend(s, 0.25), 0.75, 1e-12);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_fric_sensitivity(&s, 6), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SetFricSensitivity() ERROR: ] given level of sensitivity (6) incorrect!\n");
    // The refused level must leave the limits of level 1 in place, not a half-changed pair.
    EXPECT_EQ(s.lo, 0.0);  // unchanged
    EXPECT_EQ(s.hi, 1.0);
    // Restrained friction is viscous only: damping x ratio x blend.
    ASSERT_EQ(set_fric_sensitivity(&s, 2), 0);
    const FrictionParams f = params_with(5.0, 5.0, 2.0, 2.0, 0.5, 1.2);
    const double v[1] = {0.7};
    const int sign[1] = {1};
    double tau[1] = {0};
    apply_joint_friction(f, s, 1, tau, v, sign, true, nullptr);
    // 0.7 * 2.0 * 1.2 * 0.5 = 0.84. The Coulomb value of 5.0 is large so that it would stand out
    // if it were added.
    EXPECT_NEAR(tau[0], 0.7 * 2.0 * 1.2 * 0.5, 1e-12);
}

TEST(Friction, StaticOffsetAtRest)
{
    const double kt[2] = {0.67, 0.67};
    FrictionParams f = params_with(0, 0, 0, 0, 0.1, 1);
    double tau[2] = {1.0, 1.0};
    apply_static_offset(f, 2, tau, kt);
    // The offset is 95% of the static value times the torque constant: 0.1 * 0.95 * 0.67 =
    // 0.06365, taken off the torque.
    EXPECT_NEAR(tau[0], 1.0 - 0.095 * 0.67, 1e-12);
    f = params_with(0, 0, 0, 0, 0.5, 1);
    tau[0] = 1.0;
    apply_static_offset(f, 1, tau, kt);
    // A static value of 0.5 yields no offset, so the torque comes back exactly as it went in.
    EXPECT_EQ(tau[0], 1.0);
}

TEST(Friction, StaticFrictionTestAndSingleJoint)
{
    const FrictionParams f = params_with(2.0, 1.0, 0.5, 0.5, 0, 1);
    const double b[1] = {0.0};
    // A start value the function would not produce here, so an unwanted write on success can be
    // seen.
    double excess = -99;
    const double a1[1] = {2.7};
    EXPECT_EQ(within_static_friction(f, 0, a1, b, &excess), 1);
    EXPECT_EQ(excess, -99);  // only written on failure
    const double a2[1] = {3.0};
    EXPECT_EQ(within_static_friction(f, 0, a2, b, &excess), 0);
    EXPECT_DOUBLE_EQ(excess, 1.0);
    const double a3[1] = {-1.5};
    EXPECT_EQ(within_static_friction(f, 0, a3, b, &excess), 0);
    // A negative difference is tested against coulomb_n, and the excess keeps its sign: -1.5 + 1.0
    // = -0.5.
    EXPECT_DOUBLE_EQ(excess, -0.5);
    double tau = 3.0;
    // The friction is 0.5 * 1.0 + 2.0 = 2.5. Its sign follows the torque here, so the magnitude
    // grows in both directions: 3.0 becomes 5.5 and -3.0 becomes -5.5.
    add_single_joint_friction(f, 0, &tau, 1.0);  // same direction: added
    EXPECT_DOUBLE_EQ(tau, 3.0 + 0.5 + 2.0);
    tau = -3.0;
    add_single_joint_friction(f, 0, &tau, 1.0);  // opposing: subtracted
    EXPECT_DOUBLE_EQ(tau, -3.0 - 2.5);
    tau = 1.0;
    add_single_joint_friction(f, 0, &tau, 1e-4);
    // At standstill speed nothing is added, whatever the torque.
    EXPECT_EQ(tau, 1.0);
}

TEST(FrictionFile, ReadsAllJoints)
{
    const std::string dir = scratch_dir();
    std::string text;
    for (int n = 1; n <= 6; ++n) text += axis(n, kGoodAxis);
    FrictionParams f = {};
    testing::internal::CaptureStderr();
    // The last argument is the joint count, which must equal the number of axis entries in the
    // file.
    EXPECT_EQ(parse_dyn_param(&f, write_file(dir, "ok.yaml", text).c_str(), 6), DynParamResult::kOk);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Parsing friction parameters from yaml: "), std::string::npos);
    EXPECT_EQ(f.coulomb_n[5], 1.2);
    EXPECT_EQ(f.static_[0], 2.5);
    EXPECT_EQ(f.restrained_ratio[3], 0.8);
}

// A refused file changes nothing: not the joints before the failing one, not
// the keys of the failing joint already read. A NaN fails every range.
TEST(FrictionFile, RefusedFileLeavesThePreviousParameters)
{
    const std::string dir = scratch_dir();
    // One refused file: the joint count asked for, the file text, and the result code and message
    // it must produce.
    struct Case {
        const char* name;
        int joints;
        std::string text;
        DynParamResult code;
        const char* message;
    };
    // Varies only the three values the range cases need; the other keys stay valid, so a refusal
    // can only come from the value under test.
    auto body = [](const char* cp, const char* st, const char* rr) {
        return std::string("  coulomb_p: ") + cp + "\n  coulomb_n: 1\n  damping_p: 1\n  damping_n: 1\n  static: " + st +
               "\n  restrained_ratio: " + rr + "\n";
    };
    std::string six, eight;
    for (int n = 1; n <= 8; ++n) eight += axis(n, kGoodAxis);
    for (int n = 1; n <= 6; ++n) six += axis(n, kGoodAxis);
    // Joint 1 passes in every file below; the fault is on joint 2.
    const std::string good1 = axis(1, kGoodAxis);
    const Case cases[] = {
        {"missing", 1, "", DynParamResult::kUnreadable, "YAML Exception caught: "},
        {"eight.yaml", 6, eight, DynParamResult::kEntryCount, "Reading friction parameters failed, use default instead\n"},
        {"six.yaml", 7, six, DynParamResult::kEntryCount, "Reading friction parameters failed, use default instead\n"},
        {"static.yaml", 3, good1 + axis(2, "  coulomb_p: 7\n  coulomb_n: 7\n  damping_p: 7\n  damping_n: 7\n") +
                               axis(3, kGoodAxis),
         DynParamResult::kBadValue, "YAML data conversion Exception caught: "},
        {"notmap.yaml", 2, good1 + axis(2, "  [1, 2]\n"), DynParamResult::kBadJoint,
         "Reading friction parameters [Axis 2] failed, Format incorrect!"},
        {"coulomb.yaml", 2, good1 + axis(2, body("-0.1", "0", "1")), DynParamResult::kFrictionRange, "Friction data range abnormal\n"},
        {"nan.yaml", 2, good1 + axis(2, body(".nan", "0", "1")), DynParamResult::kFrictionRange, "Friction data range abnormal\n"},
        {"inf.yaml", 2, good1 + axis(2, body(".inf", "0", "1")), DynParamResult::kFrictionRange, "Friction data range abnormal\n"},
        {"ratio.yaml", 2, good1 + axis(2, body("1", "0", "2.5")), DynParamResult::kStaticRange, "static/restrained_ratio data range abnormal\n"},
        {"nanstatic.yaml", 2, good1 + axis(2, body("1", ".nan", "1")), DynParamResult::kStaticRange,
         "static/restrained_ratio data range abnormal\n"},
    };
    for (const Case& c : cases) {
        // These values occur in none of the files below, so anything copied from a refused file
        // changes the bytes compared at the end of the loop.
        const FrictionParams before = params_with(9, 9, 9, 9, 9, 1.9);
        FrictionParams f = before;
        const std::string path =
            std::string(c.name) == "missing" ? dir + "/none.yaml" : write_file(dir, c.name, c.text);
        testing::internal::CaptureStderr();
        // In static.yaml joint 2 lacks its static key after four good ones, so the sevens already
        // read must be dropped. It has three axes to pass the entry count check first.
        EXPECT_EQ(parse_dyn_param(&f, path.c_str(), c.joints), c.code) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << c.name << ": a refused file changed the parameters";
    }
    // The bounds themselves pass.
    FrictionParams f = params_with(9, 9, 9, 9, 9, 1.9);
    // Limits are inclusive: 0 and 50 for Coulomb and damping, -10 as the lowest static value and 2
    // as the highest ratio.
    const std::string edge = axis(1, "  coulomb_p: 0\n  coulomb_n: 50\n  damping_p: 0\n  damping_n: 50\n"
                                     "  static: -10\n  restrained_ratio: 2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_dyn_param(&f, write_file(dir, "edge.yaml", edge).c_str(), 1), DynParamResult::kOk);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.coulomb_n[0], 50.0);
    EXPECT_EQ(f.static_[0], -10.0);
    EXPECT_EQ(f.coulomb_p[1], 9.0);  // beyond the joint count: kept
}

TEST(LinkFile, KeyOrderAndNumberFormat)
{
    const std::string dir = scratch_dir();
    LinkParams lp = {};
    lp.mass[0] = 2.177;
    // One third has no finite decimal form, so it shows how many digits are written.
    lp.joint_trans[0][2] = 1.0 / 3.0;
    lp.CoM_trans[0][0] = 0.00015;
    lp.joint_rot[0][0][0] = 1.0;
    lp.inertia_full[0][1][1] = -9.864e-06;
    lp.mass[1] = 1.0;
    lp.mass[2] = 5.0;  // beyond the link count: not written
    const std::string path = dir + "/links.yaml";
    ASSERT_EQ(write_link_params(lp, path.c_str(), 2), 0);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const size_t l1 = text.find("KELO_LINK1:"), l2 = text.find("KELO_LINK2:");
    ASSERT_NE(l1, std::string::npos);
    ASSERT_NE(l2, std::string::npos);
    EXPECT_EQ(text.find("KELO_LINK3"), std::string::npos);
    const char* keys[] = {"mass:", "joint_trans:", "CoM_trans:", "joint_rot:", "inertia_full:"};
    // Each search starts where the previous key was found, so the keys must appear in this order,
    // and the bound l2 keeps them inside the first link's block.
    size_t at = l1;
    for (const char* k : keys) {
        const size_t p = text.find(k, at);
        ASSERT_NE(p, std::string::npos) << k;
        EXPECT_LT(p, l2) << k;
        at = p;
    }
    EXPECT_NE(text.find("mass: 2.177\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- 0.3333333333333333\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- 0.00015\n"), std::string::npos) << text;
    // Sixteen significant digits are printed, which exposes the binary rounding of -9.864e-06,
    // while shorter values such as 0.00015 carry no trailing zeros.
    EXPECT_NE(text.find("- -9.864000000000001e-06\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('"'), std::string::npos) << text;  // numbers, not quoted strings
}
