/*
 * Checks start-up, save and reset of the settings by running them on real ry_config.ini files in a
 * scratch directory. The ConfigTest cases write the file's text, call Rconfig::init(0), and then
 * compare getters, derived globals, captured log text or the saved file reopened through IniFile.
 * Rconfig is used through static calls, so its values outlive a single test and each ConfigTest
 * case starts with its own init. The death tests work without the fixture: they make their own
 * directory and expect the start-up to end the process with code 1.
 */
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <thread>
#include <cmath>
#include <vector>

#include "config_fixture.h"
#include "inifile/inifile.h"

namespace {

// Every key the file holds, written out independently of the loader's table.
std::vector<std::string> all_keys() {
    // These 49 single keys plus the loops below, 12 + 6 + 32 + 84, make the 183 keys that the save
    // and reset tests count. A setting added to the saved file has to be added here too, and the
    // literal 183 raised.
    std::vector<std::string> k = {"trs_acc_max", "trs_jerk_def", "p2p_acc_max", "p2p_jerk_def", "rot_acc_max",
                                  "rot_jerk_def", "load_mass", "gravity_x", "gravity_y", "gravity_z",
                                  "collis_sens", "teach_sens", "stop_cio_reset", "stop_tio_reset",
                                  "allow_approx_motion", "cartesian_speed_continuous", "reduced_on",
                                  "reduced_v_trs", "reduced_v_p2p", "reduced_xp_limit", "reduced_xm_limit",
                                  "reduced_yp_limit", "reduced_ym_limit", "reduced_zp_limit", "reduced_zm_limit",
                                  "fense_on", "collision_reb_on", "report_tau_or_i", "self_collis_check",
                                  "collis_tool_type", "power_master_baud", "tgpio_modbus_timeout",
                                  "tgpio_agent_com_timeout", "controlbox_modbus_timeout",
                                  "controlbox_agent_com_timeout", "linear_spd_limit_factor", "cmd_mat_history_num",
                                  "fdb_mat_history_num", "ft_collis_check", "ft_collis_reb_on", "ft_sen_type",
                                  "ft_sen_id", "ft_sen_freq", "ft_sen_mass", "ft_dir_bias",
                                  "modbus_rtu_server_id", "modbus_rtu_server_baud_code",
                                  "modbus_rtu_server_stop_bit", "modbus_rtu_server_parity_code"};
    for (const char* a : {"x", "y", "z", "a", "b", "c"}) {
        k.push_back(std::string("tcp_offset_") + a);
        k.push_back(std::string("world_offset_") + a);
    }
    for (const char* a : {"x", "y", "z"}) {
        k.push_back(std::string("load_com_") + a);
        k.push_back(std::string("ft_sen_centroid_") + a);
    }
    // Inputs and outputs are numbered from 0 to 15, unlike the joint and axis suffixes below,
    // which run from 1 to 6.
    for (int i = 0; i < 16; ++i) {
        k.push_back("cgpio auxin_" + std::to_string(i));
        k.push_back("cgpio auxout_" + std::to_string(i));
    }
    // 14 prefixes times 6 suffixes give 84 keys. Suffix n lands at array index n - 1 in the
    // getters, so force_ctrl_kp_2 is kp[1].
    for (int i = 1; i <= 6; ++i) {
        for (const char* p : {"collis_tool_params_", "reduced_joint_min_", "reduced_joint_max_", "ft_sen_zero_",
                              "force_ctrl_kp_", "force_ctrl_ki_", "force_ctrl_kd_", "force_ctrl_velo_max_",
                              "imp_pos_k_", "imp_b_", "imp_mass_", "impctrl_ft_thd_", "ft_collis_thd_",
                              "ft_collis_reb_dis_"})
            k.push_back(p + std::to_string(i));
    }
    // The list is in the order of writing, not sorted; a caller that compares it with a saved
    // section must sort it first.
    return k;
}

// Gives the raw text of a key in [section_wr], so a test can check the saved format, such as
// "-1.000000", and not just the number. The result code is dropped because the fallback text
// already shows that the key was not there.
std::string section_value(const IniFile& ini, const char* key) {
    std::string v;
    (void)ini.get_string("section_wr", key, "<missing>", v);  // "<missing>" tells an absent key
    return v;
}

// A file of zero bytes is accepted and gives defaults, whereas a missing file ends the process, as
// the death tests below show. The message is matched whole, including its "-1" and the two dots at
// its end.
TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
    write_file("ry_config.ini", "");
    testing::internal::CaptureStdout();
    Rconfig::init(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Rconfig::read_from_file(): seems no previously saved config, returns: -1, use default "
                       "configurations.."),
              std::string::npos);
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_accmax(), 50000);
    EXPECT_DOUBLE_EQ(Rconfig::get_reduced_vel_p2p(), 3.141593);
    double d[6];
    Rconfig::get_ft_collis_reb_distance(d);
    EXPECT_DOUBLE_EQ(d[3], 0.034907);
    double g[3];
    Rconfig::get_gravity_direction(g);
    EXPECT_EQ(g[2], -1);
    EXPECT_EQ(Rconfig::get_collis_sens(), 3);
    EXPECT_EQ(Rconfig::get_modbus_rtu_server_id(), 1);
    EXPECT_EQ(Rconfig::get_fdb_mat_history_num(), 30);
    EXPECT_EQ(Rconfig::get_collision_reb_on(), 1);
    EXPECT_EQ(Rconfig::get_ft_sen_id(), 8);
}

// Two rules meet here. A key that is missing, not finite or too big for its member takes its
// default; a finite number outside the limits is moved to a permitted value. One bad key must not
// disturb the others in the same file.
TEST_F(ConfigTest, FileQuirks) {
    // Sections in any order, blank lines, odd values; trs_acc_max missing.
    init_with("[section_debug_msg]\nlevel=3\n\n[section_wr]\n\nmodbus_rtu_server_id=300\ntrs_jerk_def=fast\n"
              "p2p_acc_max=nan\nrot_acc_max=inf\ncmd_mat_history_num=-5\nfdb_mat_history_num=100000\n"
              "reduced_v_trs=1e9\nlinear_spd_limit_factor=0.2\nreduced_xp_limit=-10\nreduced_xm_limit=10\n"
              "ft_collis_thd_1=3\nforce_ctrl_kp_2=7\nimp_mass_4=-1\nreport_tau_or_i=4\n");
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_accmax(), 50000);
    EXPECT_EQ(Rconfig::get_modbus_rtu_server_id(), 1) << "300 does not fit a byte: refused, not wrapped";
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_jerk(), 1) << "a word reads as 0, held to the smallest jerk";
    EXPECT_DOUBLE_EQ(Rconfig::get_p2p_accmax(), 20) << "nan is no value";
    EXPECT_DOUBLE_EQ(Rconfig::get_rot_accmax(), 30) << "inf is no value";
    // Values from the file are held to the setters' limits.
    EXPECT_EQ(Rconfig::get_cmd_mat_history_num(), 1);
    // 100000 comes down to 250, while the -5 of the other history length came up to 1, so both
    // ends of the range are covered.
    EXPECT_EQ(Rconfig::get_fdb_mat_history_num(), 250);
    EXPECT_DOUBLE_EQ(Rconfig::get_reduced_vel_trs(), 500);
    EXPECT_DOUBLE_EQ(Rconfig::get_linear_spd_limit_factor(), 1.2);
    EXPECT_EQ(Rconfig::get_report_tau_or_i(), 1);
    int32_t xyz[6];
    Rconfig::get_xyz_limit(xyz);
    // The pair is inverted: the upper x limit of -10 lies below the lower one of 10. Neither
    // number survives; both fall back to the wide 9999 and -9999.
    EXPECT_EQ(xyz[0], 9999);
    EXPECT_EQ(xyz[1], -9999);
    double v[6];
    Rconfig::get_ft_collis_threshold(v);
    EXPECT_EQ(v[0], 30);
    double kp[6], ki[6], kd[6], vm[6];
    Rconfig::get_force_ctrl_params(kp, ki, kd, vm);
    // The value 7 for force_ctrl_kp_2 shows up as 0.05 at index 1, since the key suffix counts
    // from 1 and the array from 0.
    EXPECT_EQ(kp[1], 0.05);
    double m[6], k[6], b[6];
    Rconfig::get_imp_params(m, k, b);
    EXPECT_EQ(m[3], 0.001);
}

// Motion limits from the file are held to what the commands accept, so no
// file can switch a limit off or invert it; integers that do not fit their
// member are refused instead of wrapping. Each changed key is logged once.
TEST_F(ConfigTest, HostileValuesAreHeldOrRefusedAndLoggedOnce) {
    // The getter is a plain function pointer, so the lambdas in the table can capture nothing.
    // Integer members are cast to double so that one table and one comparison serve both kinds.
    struct Case {
        const char* line;          // key=value as the file holds it
        double (*get)();           // the member as the store gives it
        double expected;
    };
    // Negative limits rise to a small positive floor, for example -50 to 1 and -3 to 0.1. Integers
    // that do not fit take the default instead of their low bits: in a byte, 300 would wrap to 44,
    // -1 to 255 and 256 to 0, and 4294967296 would become 0 in 32 bits.
    const Case cases[] = {
        {"p2p_acc_max=1e300", [] { return Rconfig::get_p2p_accmax(); }, 20},
        {"trs_acc_max=-50", [] { return Rconfig::get_trs_accmax(); }, 1},
        {"trs_jerk_def=1e12", [] { return Rconfig::get_trs_jerk(); }, 100000},
        {"p2p_jerk_def=-3", [] { return Rconfig::get_p2p_jerk(); }, 0.1},
        {"rot_acc_max=1e300", [] { return Rconfig::get_rot_accmax(); }, 30},
        {"rot_jerk_def=-1", [] { return Rconfig::get_rot_jerk(); }, 0.1},
        {"collis_sens=300", [] { return double(Rconfig::get_collis_sens()); }, 3},
        {"teach_sens=-1", [] { return double(Rconfig::get_teach_sens()); }, 3},
        {"ft_sen_id=4294967296", [] { return double(Rconfig::get_ft_sen_id()); }, 8},
        {"cmd_mat_history_num=99999999999", [] { return double(Rconfig::get_cmd_mat_history_num()); }, 5},
        {"modbus_rtu_server_baud_code=256", [] { return double(Rconfig::get_modbus_rtu_server_baud_code()); }, 1},
    };
    // All the bad lines share one file and one start-up, so the test also shows that refusing one
    // key does not stop the reading of the next.
    std::string file = "[section_wr]\n";
    for (const Case& c : cases) file += std::string(c.line) + "\n";
    write_file("ry_config.ini", file);
    testing::internal::CaptureStdout();
    Rconfig::init(0);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(c.get(), c.expected) << c.line;
        const size_t at = out.find(std::string(c.line) + " is out of range");
        EXPECT_NE(at, std::string::npos) << c.line << " is logged";
        // The search resumes one character after the first hit, so that hit does not count as its
        // own repeat. The whole key=value text is sought, so a second mention in other words would
        // fail as well.
        EXPECT_EQ(out.find(c.line, at + 1), std::string::npos) << c.line << " is logged once";
    }
    // Values inside the ranges are taken as written, without a word in the log.
    init_with("[section_wr]\np2p_acc_max=7.5\ncollis_sens=255\nft_sen_id=255\n");
    EXPECT_DOUBLE_EQ(Rconfig::get_p2p_accmax(), 7.5);
    // 255 is the largest value a byte holds and must pass unchanged, the counterpart of the
    // refused 300.
    EXPECT_EQ(Rconfig::get_collis_sens(), 255);
    EXPECT_EQ(Rconfig::get_ft_sen_id(), 255);
}

// The values that reach the dynamics model, the sensor set-up and reduced mode:
// payload, offsets, gravity, sensor id and rate, reduced joint ranges. Each is
// held to its range or takes its default, and every key changed is logged once.
TEST_F(ConfigTest, ModelAndSensorValuesAreHeldOrRefusedAndLogged) {
    // Joint n gets the range -n to n, so a mixed-up index would give a visibly wrong number. The
    // stub has to be in place before the start-ups below, which take default and clipping ranges
    // from it.
    state_stubs().get_joint_range = [](double lo[7], double hi[7]) {
        for (int i = 0; i < 7; ++i) {
            lo[i] = -1.0 - i;
            hi[i] = 1.0 + i;
        }
    };
    auto load = [] {
        double m = 0, com[3];
        Rconfig::get_load(&m, com);
        return std::vector<double>{m, com[0], com[1], com[2]};
    };
    auto gravity = [] {
        double g[3];
        Rconfig::get_gravity_direction(g);
        return std::vector<double>(g, g + 3);
    };
    // The tool offset comes first in the result although the getter gives the world offset first.
    // Thus tcp_offset_y is element 1 and world_offset_a is element 9 of the expected values.
    auto offsets = [] {
        double w[6], t[6];
        Rconfig::get_world_tcp_offset(w, t);
        std::vector<double> v(t, t + 6);
        v.insert(v.end(), w, w + 6);
        return v;
    };
    // The getter fills all its outputs at once, so each needs a place to go, but only the id and
    // the rate are compared.
    auto sensor = [] {
        int type, id, freq;
        double mass, bias, c[3], z[6], kp[6], ki[6], kd[6], vm[6], im[6], ik[6], ib[6];
        Rconfig::get_ft_sen_config(&type, &id, &freq, &mass, &bias, c, z, kp, ki, kd, vm, im, ik, ib);
        return std::vector<double>{double(id), double(freq)};
    };
    // Gives joint 1 and joint 2, as low, high, low, high; the second pair shows whether a case for
    // one joint leaks into the other.
    auto reduced_joint_1 = [] {
        double lo[6], hi[6];
        Rconfig::get_reduced_joint_range(lo, hi);
        return std::vector<double>{lo[0], hi[0], lo[1], hi[1]};
    };
    // Each logged entry is the text between "ry_config.ini: " and " is " in the log. It is mostly
    // a key=value line, but can be a subject such as "the payload" or "joint 2". An empty list
    // demands silence.
    struct Case {
        std::string lines;                    // key=value lines of the file
        std::vector<std::string> logged;      // the lines logged as out of range, once each
        std::function<std::vector<double>()> get;
        std::vector<double> expected;
    };
    // Gravity is scaled to length 1: (0, 3, -4) has length 5 and becomes (0, 0.6, -0.8), with the
    // unchanged x not logged. Squaring 1e300 would overflow a double, yet the direction must still
    // come out right. A zero vector becomes (0, 0, -1). Offsets of 1e6 pass, while 2e6 gives 0,
    // not the nearest limit. A reduced maximum of 3 for joint 2 is clipped to 2, but its minimum
    // of 2.5 stays, which leaves the range inverted.
    const std::vector<Case> cases = {
        // A payload out of range is held at 0 and named, with a line saying the arm stays at rest.
        {"load_mass=1e300", {"load_mass=1e300", "the payload"}, load, {0, 0, 0, 0}},
        {"load_mass=-50\nload_com_x=1e6\nload_com_y=2e6\nload_com_z=nan",
         {"load_mass=-50", "load_com_y=2e6", "load_com_z=nan", "the payload"}, load, {0, 1e6, 0, 0}},
        {"gravity_x=0\ngravity_y=0\ngravity_z=0", {"gravity_z=0"}, gravity, {0, 0, -1}},
        {"gravity_x=0\ngravity_y=3\ngravity_z=-4", {"gravity_y=3", "gravity_z=-4"}, gravity, {0, 0.6, -0.8}},
        {"gravity_x=1e300\ngravity_y=1e300\ngravity_z=0", {"gravity_x=1e300", "gravity_y=1e300"}, gravity,
         {M_SQRT1_2, M_SQRT1_2, 0}},
        {"tcp_offset_x=1e300\ntcp_offset_y=5\ntcp_offset_c=1e10\nworld_offset_z=-2e6\nworld_offset_a=-3",
         {"tcp_offset_x=1e300", "tcp_offset_c=1e10", "world_offset_z=-2e6"}, offsets,
         {0, 5, 0, 0, 0, 0, 0, 0, 0, -3, 0, 0}},
        {"ft_sen_freq=0\nft_sen_id=-1", {"ft_sen_freq=0", "ft_sen_id=-1"}, sensor, {8, 1000}},
        {"ft_sen_freq=2147483647\nft_sen_id=7", {"ft_sen_freq=2147483647", "ft_sen_id=7"}, sensor, {8, 1000}},
        // An inverted reduced range is kept (reduced mode blocks the joint) and
        // named; one inverted only by the clip into the model's range too.
        {"reduced_joint_min_1=5\nreduced_joint_max_1=-5\nreduced_joint_min_2=0.5\nreduced_joint_max_2=0.25",
         {"joint 1", "joint 2"}, reduced_joint_1, {5, -5, 0.5, 0.25}},
        {"reduced_joint_min_2=2.5\nreduced_joint_max_2=3", {"reduced_joint_max_2=3", "joint 2"}, reduced_joint_1,
         {-1, 1, 2.5, 2}},
        // Inside the ranges: taken as written, nothing logged.
        {"load_mass=2.5\nload_com_z=80\ngravity_x=0.707107\ngravity_z=-0.707107\nft_sen_freq=500\nft_sen_id=9\n"
         "reduced_joint_min_1=-0.5\nreduced_joint_max_1=-0.5",
         {}, [&] {
             // Joins 4 payload, 3 gravity, 2 sensor and 4 joint values in the order of the 13
             // expected ones. The gravity of 0.707107 and -0.707107 is not exactly of length 1 but
             // is kept as written, and a reduced range of a single point, -0.5 to -0.5, is
             // accepted.
             std::vector<double> v = load();
             for (double x : gravity()) v.push_back(x);
             for (double x : sensor()) v.push_back(x);
             for (double x : reduced_joint_1()) v.push_back(x);
             return v;
         },
         {2.5, 0, 0, 80, 0.707107, 0, -0.707107, 9, 500, -0.5, -0.5, -2, 2}},
    };
    for (const Case& c : cases) {
        // Every case gets its own file and start-up, because the log lines are counted per case
        // and defaults must not come from the case before.
        write_file("ry_config.ini", "[section_wr]\n" + c.lines + "\n");
        testing::internal::CaptureStdout();
        Rconfig::init(0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<double> got = c.get();
        // Stops here on a length mismatch, since the loop below indexes the expected values by the
        // size of the result.
        ASSERT_EQ(got.size(), c.expected.size()) << c.lines;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.lines << " [" << i << "]";
        size_t logged = 0;  // "is out of range" or "is not a number", once per key
        for (size_t at = out.find("ry_config.ini: "); at != std::string::npos; at = out.find("ry_config.ini: ", at + 1))
            ++logged;
        // The equal count, together with finding each listed line below, rules out both a repeated
        // line and one the case does not list.
        EXPECT_EQ(logged, c.logged.size()) << c.lines << "\n" << out;
        for (const std::string& line : c.logged)
            EXPECT_NE(out.find("ry_config.ini: " + line + " is "), std::string::npos) << line;
    }
}

// A kill during a save leaves the save's temporary file behind; the next
// start removes those of ours and nothing else.
TEST_F(ConfigTest, StartRemovesStaleSaveTemporaries) {
    // Both names are the settings file's name plus a dot and six letters or digits, the pattern
    // the start-up removes.
    for (const char* name : {"ry_config.ini.a1B2c3", "ry_config.ini.ZZZZZZ"}) write_file(name, "[x]\n");
    // The kept files each miss the pattern in one way: .bak and .abc have three characters after
    // the dot, and other.ini.a1B2c3 has a different base name.
    write_file("ry_config.ini.bak", "keep");
    write_file("ry_config.ini.abc", "keep");
    write_file("other.ini.a1B2c3", "keep");
    write_file("target", "keep");
    // The link's name fits the pattern, so only its file type can save it. Its target is checked
    // as well, in case the removal went through the link.
    std::filesystem::create_symlink("target", "ry_config.ini.Lnk123");
    init_with("");
    EXPECT_FALSE(std::filesystem::exists("ry_config.ini.a1B2c3"));
    EXPECT_FALSE(std::filesystem::exists("ry_config.ini.ZZZZZZ"));
    for (const char* kept : {"ry_config.ini.bak", "ry_config.ini.abc", "other.ini.a1B2c3", "target"})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_symlink("ry_config.ini.Lnk123")) << "a link is not a temporary of ours";
}

// Without trs_acc_max the log says the same as for an empty file, yet the jerk of 100 is still
// taken. The message therefore does not mean that the file's other keys were dropped.
TEST_F(ConfigTest, OnlyFirstKeyMissingIsReported) {
    write_file("ry_config.ini", "[section_wr]\ntrs_jerk_def=100\n");
    testing::internal::CaptureStdout();
    Rconfig::init(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("seems no previously saved config, returns: -1"),
              std::string::npos);
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_jerk(), 100);
}

// The line "broken=" has no value and ends the reading: the 100 before it counts, while the 5
// after it is lost and p2p_jerk_def comes out as 200.
TEST_F(ConfigTest, MalformedLineKeepsKeysBeforeIt) {
    init_with("[section_wr]\ntrs_jerk_def=100\nbroken=\np2p_jerk_def=5\n");
    EXPECT_DOUBLE_EQ(Rconfig::get_trs_jerk(), 100);
    EXPECT_DOUBLE_EQ(Rconfig::get_p2p_jerk(), 200);
}

// Start-up also passes stored settings on to globals outside Rconfig. The fence array pairs upper
// and lower limits by axis: x+, x-, y+, y-, z+, z-.
TEST_F(ConfigTest, StartUpDerivesFenceAndSpeeds) {
    init_with("[section_wr]\nfense_on=1\nreduced_xp_limit=500\nreduced_xm_limit=-500\nreduced_yp_limit=400\n"
              "reduced_ym_limit=-400\nreduced_zp_limit=300\nreduced_zm_limit=0\nreduced_on=1\nreduced_v_trs=250\n");
    const double want[6] = {500, -500, 400, -400, 300, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fense_limit[i], want[i]);
    EXPECT_DOUBLE_EQ(trs_velo_max, 250);
    EXPECT_EQ(get_reduced_changed(), 1);
}

// Covers three sources of a joint limit: no key gives the model's -1, a key inside the range is
// taken as -0.5, and 9 for joint 3 is cut to the model's 3. The stub must be set before the
// start-up that uses it.
TEST_F(ConfigTest, ReducedJointDefaultsComeFromTheModel) {
    state_stubs().get_joint_range = [](double lo[7], double hi[7]) {
        for (int i = 0; i < 7; ++i) {
            lo[i] = -1.0 - i;
            hi[i] = 1.0 + i;
        }
    };
    init_with("[section_wr]\nreduced_joint_min_2=-0.5\nreduced_joint_max_3=9\n");
    double lo[6], hi[6];
    Rconfig::get_reduced_joint_range(lo, hi);
    EXPECT_DOUBLE_EQ(lo[0], -1.0);
    EXPECT_DOUBLE_EQ(lo[1], -0.5);
    EXPECT_DOUBLE_EQ(hi[2], 3.0) << "clipped into the model's range";
}

TEST_F(ConfigTest, ReducedJointDefaultsOfARealRobotType) {
    // The robot type and model number are globals that select the joint ranges, so they are set
    // before the start-up.
    robot_type = 6;
    model_number = 8200;
    init_with("");
    double lo[6], hi[6];
    Rconfig::get_reduced_joint_range(lo, hi);
    EXPECT_DOUBLE_EQ(lo[1], -2.059);
    EXPECT_DOUBLE_EQ(hi[2], 0.19198);
    IniFile saved;
    ASSERT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
    ASSERT_EQ(saved.open("ry_config.ini"), IniReadResult::kOk);
    // Numbers are saved with six decimals, and a default taken from the model is written out like
    // any other value.
    EXPECT_EQ(section_value(saved, "reduced_joint_min_2"), "-2.059000");
    // The type is a global that outlives the fixture, so it goes back to 0 for the tests that
    // follow.
    robot_type = 0;
}

TEST_F(ConfigTest, SaveWritesEverySortedKeyAndKeepsOtherSections) {
    // The file starts with a foreign section and a key the loader does not know; a save must carry
    // both over.
    init_with("[other]\nz=1\n\n[section_wr]\nunknown_key=5\n");
    // Seven decimals are one more than the file keeps, so the saved text must round 0.1234567 to
    // 0.123457.
    const double pose[6] = {0, 0, 0, 0.1234567, 0, 0};
    EXPECT_EQ(Rconfig::set_tcp_offset(pose), ConfigResult::kOk);
    ASSERT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
    IniFile ini("ry_config.ini");
    const auto& keys = ini.sections().at("section_wr");
    std::vector<std::string> want = all_keys();
    want.push_back("unknown_key");
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& kv : keys) got.push_back(kv.first);
    // Only the wanted list was sorted, so this compares the order in which IniFile gives the keys
    // as well as their names.
    EXPECT_EQ(got, want);
    EXPECT_EQ(all_keys().size(), 183u);
    EXPECT_EQ(section_value(ini, "tcp_offset_a"), "0.123457");
    EXPECT_EQ(section_value(ini, "gravity_z"), "-1.000000");
    EXPECT_EQ(section_value(ini, "collis_sens"), "3");
    EXPECT_EQ(ini.sections().count("other"), 1u);

    // Byte order of keys in the text: input 10 before input 2.
    const std::string text = read_file("ry_config.ini");
    EXPECT_LT(text.find("cgpio auxin_10="), text.find("cgpio auxin_2="));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the foreign section stays first and its blank line survives.
    EXPECT_EQ(text.rfind("[other]\nz=1\n\n[section_wr]\n", 0), 0u);

    // The next start reads the saved text.
    Rconfig::init(0);
    double wp[6], tp[6];
    Rconfig::get_world_tcp_offset(wp, tp);
    // The value that comes back is the rounded one; a save followed by a start-up loses what lies
    // beyond six decimals.
    EXPECT_DOUBLE_EQ(tp[3], 0.123457);
}

// A payload the file gives out of range is no payload: the arm may not start
// (the ready request is refused) until one within range is set, and a save
// meanwhile keeps the file's own text, so the next start does not move on a
// 0 nobody gave. A reset to the defaults gives a valid payload again.
TEST_F(ConfigTest, APayloadOutOfRangeHoldsTheArmUntilOneIsSetAndASaveKeepsItsText) {
    init_with("[section_wr]\nload_mass=1e300\nload_com_z=12\n");
    EXPECT_FALSE(Rconfig::payload_valid());
    // Makes sure the arm is stopped beforehand, so that the later check shows the refused request
    // left the state alone.
    ASSERT_EQ(get_runing(), RUN_STOPPED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_runing(RUN_READY), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("state 0 refused: the payload"), std::string::npos)
        << "the log says why";
    EXPECT_EQ(get_runing(), RUN_STOPPED);

    ASSERT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
    IniFile saved("ry_config.ini");
    // The text stays "1e300" and is not replaced by the 0 held in memory, which would look like a
    // valid empty payload at the next start. The mass centre keeps its text "12" too, although
    // that number is in range: the payload is kept as a unit.
    EXPECT_EQ(section_value(saved, "load_mass"), "1e300");
    EXPECT_EQ(section_value(saved, "load_com_z"), "12");
    EXPECT_EQ(section_value(saved, "collis_sens"), "3") << "the other keys are saved";
    Rconfig::init(0);
    EXPECT_FALSE(Rconfig::payload_valid()) << "the next start sees the same payload";

    const double out_of_range[3] = {0, 0, 2e6};
    // set_load returns kOk even for a mass centre out of range, so its result does not tell
    // whether the arm may start; payload_valid() does.
    EXPECT_EQ(Rconfig::set_load(1.0, out_of_range), ConfigResult::kOk);
    EXPECT_FALSE(Rconfig::payload_valid());
    const double com[3] = {0, 0, 50};
    EXPECT_EQ(Rconfig::set_load(2.5, com), ConfigResult::kOk);
    EXPECT_TRUE(Rconfig::payload_valid());
    EXPECT_EQ(set_runing(RUN_READY), 0);
    EXPECT_EQ(get_runing(), RUN_READY);
    ASSERT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
    IniFile given("ry_config.ini");
    // Once a valid payload is set, the save writes the member again, in the usual six decimals, in
    // place of the file's old text.
    EXPECT_EQ(section_value(given, "load_mass"), "2.500000");

    // Makes the payload invalid again first, so that the reset itself is what turns it valid.
    init_with("[section_wr]\nload_mass=-1\n");
    EXPECT_FALSE(Rconfig::payload_valid());
    EXPECT_EQ(Rconfig::clean_file(), ConfigResult::kOk);
    EXPECT_TRUE(Rconfig::payload_valid());
    init_with("[section_wr]\nload_mass=3\n");
    EXPECT_TRUE(Rconfig::payload_valid());
}

// The file is removed only after the start-up, which would itself end the process without one.
// Save and reset then both refuse and must not create the file anew.
TEST_F(ConfigTest, SaveAndResetFailWithoutFileInsteadOfEndingTheProcess) {
    init_with("");
    std::filesystem::remove("ry_config.ini");
    EXPECT_EQ(Rconfig::write_to_file(), ConfigResult::kRefused);
    EXPECT_EQ(Rconfig::clean_file(), ConfigResult::kRefused);
    EXPECT_FALSE(std::filesystem::exists("ry_config.ini")) << "no file is created";
}

TEST_F(ConfigTest, CleanFileRestoresDefaultsButNotDerivedValues) {
    init_with("[other]\nz=1\n[section_wr]\nfense_on=1\nreduced_xp_limit=100\nreduced_xm_limit=-100\n"
              "collis_sens=5\n");
    // Confirms that the fence was active before the reset; otherwise the later check that it stays
    // would prove nothing.
    ASSERT_EQ(fense_limit[0], 100);
    EXPECT_EQ(Rconfig::clean_file(), ConfigResult::kOk);
    EXPECT_EQ(Rconfig::get_fense_on(), 0);
    EXPECT_EQ(Rconfig::get_collis_sens(), 3);
    EXPECT_EQ(fense_limit[0], 100) << "the active fence stays until it is set again";
    IniFile ini("ry_config.ini");
    // A reset replaces the whole file and drops [other], unlike a save, which keeps foreign
    // sections.
    EXPECT_EQ(ini.sections().size(), 1u) << "only the defaults remain";
    EXPECT_EQ(ini.sections().at("section_wr").size(), 183u);
    EXPECT_EQ(section_value(ini, "fense_on"), "0");
    EXPECT_EQ(section_value(ini, "reduced_v_p2p"), "3.141593");
}

// One thread resets 10 times while three save 10 times each. Either operation writes all 183 keys,
// so the final count holds whichever ends last. Both refuse when the file is absent, so kOk on
// every call also means that no call found the name missing in between.
TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAHalfFile) {
    init_with("");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                if (t == 0)
                    EXPECT_EQ(Rconfig::clean_file(), ConfigResult::kOk);
                else
                    EXPECT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
            }
        });
    for (auto& th : threads) th.join();
    IniFile ini("ry_config.ini");
    EXPECT_EQ(ini.sections().at("section_wr").size(), 183u);
}

// Without a regular file of settings the controller does not start: a
// directory, a FIFO or a device at the name is no file, not one of defaults.
TEST(ConfigStartUpDeathTest, NoRegularFileEndsTheProcessWithFailure) {
    // A fresh process: the logging library's threads do not survive a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The make step runs inside the new, empty directory and puts the odd object under the
    // settings file's name; for "missing" it does nothing.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    // Opening a FIFO with no writer can block, and reading /dev/zero never ends, so the type has
    // to be judged before any reading. The device is reached through a link, which shows that the
    // link's target decides.
    const Case cases[] = {
        {"missing", [] {}, "No such file or directory"},
        {"directory", [] { std::filesystem::create_directory("ry_config.ini"); }, "not a regular file"},
        {"fifo", [] { ASSERT_EQ(mkfifo("ry_config.ini", 0600), 0); }, "not a regular file"},
        {"device", [] { std::filesystem::create_symlink("/dev/zero", "ry_config.ini"); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array,
        // filled afresh for each case.
        char tmpl[] = "/tmp/ry_config_death_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const auto old = std::filesystem::current_path();
        std::filesystem::current_path(tmpl);
        // The threadsafe style runs the test again in a new process up to the tested statement, so
        // this set-up must also work when repeated there.
        c.make();
        // The alarm turns a start-up that waits or reads for ever into a failed test.
        EXPECT_EXIT(
            {
                alarm(20);
                dup2(2, 1);  // the log goes to standard output; the death test reads standard error
                Rconfig::read_from_file();
            },
            testing::ExitedWithCode(1), std::string("ry_config.ini: ") + c.reason)
            << c.what;
        // The working directory is left before it is deleted, so the next case starts from a path
        // that still exists.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(tmpl);
    }
}

TEST(ConfigStartUpDeathTest, RunawayFileEndsTheProcessWithAClearMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/ry_config_death_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmpl);
    // 2 << 20 is 2097152 bytes, twice the limit of 1048576 named in the message. The stream is a
    // temporary, destroyed at the end of this statement, so the text is flushed and the file
    // closed before the start-up reads it.
    std::ofstream("ry_config.ini") << "[section_wr]\n" << std::string(2 << 20, '#');
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Rconfig::read_from_file();
        },
        testing::ExitedWithCode(1), "config file ry_config.ini is larger than 1048576 bytes, refused");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

// The expected pieces include padding and line ends, so a changed column width or label fails
// here. The numbers are defaults, since the file is empty.
TEST_F(ConfigTest, PrintShowsTheBlock) {
    init_with("");
    testing::internal::CaptureStdout();
    Rconfig::print();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--------------------ry config--------------------"), std::string::npos);
    EXPECT_NE(out.find("trs acc   :      1.000  50000.000\n"), std::string::npos);
    EXPECT_NE(out.find("soft_ver  : v2.8.2\n"), std::string::npos);
    EXPECT_NE(out.find("modbus_rtu_server_parity_code: 0\n"), std::string::npos);
}

}  // namespace
