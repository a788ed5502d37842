/*
 * Writes POE calibration files for a type-6 arm and checks which ones the model accepts, what it
 * logs and what it does afterwards. The starting point is a calibration derived from the model's
 * own DH frames, so an unaltered file must reproduce the DH kinematics. Tests spoil copies of it
 * one value at a time and turn them into YAML text. Some feed that text to the loader alone
 * through a fresh kinematics object, others go through a full Robotics::init. The model must be
 * built before the exact calibration can be computed.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "model/dh_tables.h"
#include "ry_config/joint_limits.h"
#include "model/kelo6_kinematics.h"
#include "maths/matrix_lib.h"
#include "robotics_fixture.h"

namespace {

// A calibration that describes the type-6 arm exactly: twists of the DH joint
// axes at zero joints and the DH flange frame (metres).
struct PoeFile {
    // One row per joint: the unit axis direction in entries 0 to 2, then the moment of the axis in
    // entries 3 to 5, in metres.
    double twist[6][6];
    // A 4 x 4 frame stored by rows, so the translation sits at indices 3, 7 and 11.
    double home[16];
};

// Reads the frames from the built model, so a type-6 build with neutral world and TCP offsets must
// come first. With an offset set, the home frame would no longer be the bare flange.
PoeFile exact_calibration()
{
    PoeFile f{};
    LinkFrames lf;
    std::memset(&lf, 0, sizeof lf);
    const double zero[7] = {};
    EXPECT_EQ(Robotics::get_link_frames(zero, &lf), ModelResult::kOk);
    for (int n = 0; n < 6; ++n) {
        // The rotations are stored by rows, so elements 2, 5 and 8 form the third column, the z
        // axis about which the joint turns.
        const double w[3] = {lf.rot[n][2], lf.rot[n][5], lf.rot[n][8]};
        // Link frames are in millimetres while the calibration file is in metres.
        const double p[3] = {lf.origin[n][0] / 1000, lf.origin[n][1] / 1000, lf.origin[n][2] / 1000};
        double v[3];
        vec_cross(p, w, v);  // v = -w x p
        for (int k = 0; k < 3; ++k) {
            f.twist[n][k] = w[k];
            f.twist[n][3 + k] = v[k];
        }
    }
    double T[16];
    Robotics::forward_kinematics(zero, T);  // W = C = identity: the flange
    std::memcpy(f.home, T, sizeof T);
    // Just the translation is scaled. The rotation part has no unit and must stay orthonormal to
    // be accepted.
    f.home[3] /= 1000;
    f.home[7] /= 1000;
    f.home[11] /= 1000;
    return f;
}

std::string num(double v)
{
    char b[40];
    // Seventeen significant digits bring a double back unchanged from text, so the file adds no
    // rounding error to the tight comparisons below.
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Produces seven top-level entries, six twists and the home frame, as YAML flow lists. Anything in
// extra follows as further lines, which is how a test gets a wrong entry count.
std::string poe_text(const PoeFile& f, const std::string& extra = "")
{
    std::string s;
    for (int n = 0; n < 6; ++n) {
        s += "JOINT_TWIST" + std::to_string(n + 1) + ": [";
        for (int k = 0; k < 6; ++k) s += num(f.twist[n][k]) + (k < 5 ? ", " : "]\n");
    }
    s += "HOME_TF: [";
    for (int r = 0; r < 4; ++r) {
        s += "[";
        for (int c = 0; c < 4; ++c) s += num(f.home[4 * r + c]) + (c < 3 ? ", " : "]");
        s += r < 3 ? ", " : "]\n";
    }
    return s + extra;
}

// The path is relative to the working directory, which the fixture moves to a fresh temporary
// directory for each test. The serial number in the name has to match the one in kType6.
constexpr const char* kPoePath = "./poe_calibration_KI840521010A01.yaml";

class PoeTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The order matters: the base SetUp prepares the directories, the build creates the type-6
        // model, and exact_calibration then reads its frames.
        build(kType6);
        exact_ = exact_calibration();
    }
    // Loads the file into a fresh type-6 object: code and log output.
    PoeResult load(std::string* out)
    {
        DhTable dh;
        EXPECT_EQ(builtin_dh_table(6, &dh, nullptr), DhResult::kOk);
        double lower[7] = {}, upper[7] = {};
        EXPECT_EQ(joint_range_of(6, 8405, lower, upper), JointTableResult::kOk);
        // The constructor takes the upper limits first, whereas joint_range_of fills the lower
        // ones first.
        Kelo6Kinematics k(dh, upper, lower);
        // Both streams are captured and joined, so a test can look for a message without knowing
        // which stream carries it.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const PoeResult r = Robotics::load_poe_calibration(&k);
        *out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return r;
    }
    PoeFile exact_{};
};

// Each altered copy differs from the exact calibration in one respect, and values just inside and
// just outside a limit come in pairs. The indices in the messages count from zero: twist[2][4]
// belongs to JOINT_TWIST3 and is reported as [2, 4].
TEST_F(PoeTest, FileCodesAndMessages)
{
    struct Case {
        const char* name;
        std::string text;  // file content; empty: no file
        PoeResult code;
        const char* message;
    };
    PoeFile big = exact_;
    big.twist[2][4] = 1.1000001;
    PoeFile edge = exact_;
    edge.twist[2][4] = 1.1;  // a large but accepted value
    PoeFile zero = exact_;
    std::memset(zero.twist, 0, sizeof zero.twist);
    PoeFile far = exact_;
    // An offset of 0.0201 m must be refused and is logged as 20.100000 mm, while the 0.02 m used
    // for the next copy must still pass.
    far.home[7] += 0.0201;
    PoeFile near = exact_;
    near.home[7] += 0.02;
    PoeFile slanted = exact_;
    // The scaled entries stay within the limit for single values, so the refusal has to come from
    // the length of the axis.
    for (int k = 0; k < 3; ++k) slanted.twist[1][k] *= 0.99;  // axis not unit length
    PoeFile skewed = exact_;
    skewed.home[1] += 1e-4;  // home rotation not orthonormal
    std::string nan_home = poe_text(exact_);
    // Puts .nan in front of the first home element. The next statement then removes the old number
    // with its comma, so the list keeps sixteen entries and the NaN alone causes the refusal.
    nan_home.replace(nan_home.find("HOME_TF: [["), 11, "HOME_TF: [[.nan, ");
    nan_home.replace(nan_home.find(".nan, ") + 6, nan_home.find(",", nan_home.find(".nan, ") + 6) -
                                                     (nan_home.find(".nan, ") + 6) + 1, "");
    std::string word = poe_text(exact_);
    word.replace(word.find("JOINT_TWIST2: [") + 15, 1, "abc, 0");
    word.replace(word.find("abc, 0") + 6, word.find(",", word.find("abc, 0") + 6) - word.find("abc, 0") - 6, "");
    // The sequence has seven items, the same count as a valid file, so it must be refused for not
    // being a map. All-zero twists are not unit axes either, yet the expected code is
    // kImplausible, so that check has to come before the one on axis length.
    const Case cases[] = {
        {"no file", "", PoeResult::kNoFile, "Read POE config Exception caught: "},
        {"eighth entry", poe_text(exact_, "EXTRA: 1\n"), PoeResult::kEntryCount,
         "Reading POE config failed (number incorrect), use default DH instead\n"},
        {"sequence", "[1, 2, 3, 4, 5, 6, 7]\n", PoeResult::kNotMap, "Bad POE config configuration format!\n"},
        {"word", word, PoeResult::kBadValue, "BAD type! Read POE config Exception caught: "},
        {"range", poe_text(big), PoeResult::kRange, "DATA RANGE ABNORMAL! at JOINT_TWIST [2, 4]\n"},
        {"edge", poe_text(edge), PoeResult::kOk, "home position deviate: 0.000000 m\n"},
        {"nan home", nan_home, PoeResult::kRange, "DATA RANGE ABNORMAL! at HOME_TF [0, 0]\n"},
        {"all zero", poe_text(zero), PoeResult::kImplausible, "[POE ERROR]: read ALL ZERO twist, Use DH parameter instead!\n"},
        {"far", poe_text(far), PoeResult::kImplausible,
         "[POE ERROR]: HOME POSITION DEVIATE too much! (20.100000 mm), Use DH parameter instead!\n"},
        {"near", poe_text(near), PoeResult::kOk, "home position deviate: 0.020000 m\n"},
        {"slanted axis", poe_text(slanted), PoeResult::kRange, "DATA RANGE ABNORMAL! at JOINT_TWIST [1, 0]\n"},
        {"skewed home", poe_text(skewed), PoeResult::kRange, "DATA RANGE ABNORMAL! at HOME_TF [0, 1]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes the file of the previous case, otherwise the case without a file would read an
        // old one.
        std::remove(kPoePath);
        if (!c.text.empty()) write_text(kPoePath, c.text);
        std::string out;
        EXPECT_EQ(load(&out), c.code);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The calibrated flag must follow the last load, so an accepted file sets it and the next
        // refused one clears it again.
        EXPECT_EQ(get_poe_calibrated(), c.code == PoeResult::kOk ? 1 : 0);
    }
}

// The DH result with a TCP offset is recorded first, then compared with the model once it runs on
// the exact calibration, and again after a refused calibration has sent it back to the DH table.
TEST_F(PoeTest, AcceptedCalibrationCarriesTheTcpAndAnInvalidOneFallsBack)
{
    const double tcp[6] = {10, 20, 30, 0.1, 0.2, 0.3};
    ASSERT_EQ(Rconfig::set_tcp_offset(tcp), ConfigResult::kOk);
    Robotics::update_params();
    const double q[7] = {0.4, -0.3, -0.6, 0.5, 0.7, -0.2, 0};
    double dh_fk[16], poe_fk[16];
    Robotics::forward_kinematics(q, dh_fk);

    write_text(kPoePath, poe_text(exact_));
    Robotics::init(false);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(Robotics::poe_in_use(), 1);
    Robotics::forward_kinematics(q, poe_fk);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(poe_fk[i], dh_fk[i], 1e-6) << i;
    // The seed is at most 0.05 rad from q on each joint, which keeps the solver near the same arm
    // configuration, so the joints themselves can be compared and not just the pose.
    double seed[7] = {0.45, -0.25, -0.65, 0.5, 0.65, -0.15, 0}, back[7];
    ASSERT_EQ(Robotics::inverse_kinematics(poe_fk, seed, back, 0, nullptr, 1), 0);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], q[i], 1e-6) << i;
    double rel[42] = {};
    EXPECT_EQ(Robotics::get_adjacent_relations(rel), 1);
    // The buffer has seven rows of six. The last row belongs to a seventh joint this arm does not
    // have and stays zero.
    for (int k = 36; k < 42; ++k) EXPECT_EQ(rel[k], 0.0);
    // Joint 1 lies on the base axis: its relation is a pure height.
    EXPECT_NEAR(rel[0], 0.0, 1e-9);
    EXPECT_NEAR(rel[1], 0.0, 1e-9);

    PoeFile bad = exact_;
    // Half a metre is far beyond the accepted 20 mm, so init must raise error 42 and go back to
    // the DH table.
    bad.home[3] += 0.5;
    write_text(kPoePath, poe_text(bad));
    Robotics::init(false);
    EXPECT_EQ(get_err(), 42);
    EXPECT_EQ(get_poe_calibrated(), 0);
    EXPECT_EQ(Robotics::get_adjacent_relations(rel), 0);
    Robotics::forward_kinematics(q, poe_fk);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(poe_fk[i], dh_fk[i], 1e-6) << i;
}

// Unlike a refused file, an absent one is a normal state: the DH table is used and no error is
// set.
TEST_F(PoeTest, MissingFileRaisesNothing)
{
    Robotics::init(false);
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(Robotics::poe_in_use(), 0);
}

TEST_F(PoeTest, WithoutASerialNumberNoFileIsRead)
{
    // This file has the name that a missing serial number would lead to and its content is valid,
    // so kNoFile shows that the loader did not look for it.
    write_text("./poe_calibration_.yaml", poe_text(exact_));
    std::filesystem::remove_all(root_ + "/home/hv/Kelo");
    // The settings must be read again after the identity file is gone, because the build in SetUp
    // had already taken the serial number.
    Rconfig::init(0);  // no identity file: no serial number
    ASSERT_EQ(Rconfig::get_robot_sn(), "");
    std::string out;
    EXPECT_EQ(load(&out), PoeResult::kNoFile);
    EXPECT_EQ(get_poe_calibrated(), 0);
}

}  // namespace
