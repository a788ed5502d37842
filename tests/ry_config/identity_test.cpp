/*
 * Checks how the robot's identity is derived from the name of its dynconfig file, and how
 * controller details are read from a text file or from the drives. The tests create files in the
 * fixture's temporary directory, run the selection or initialisation, and look at both the
 * returned result and the identity globals. Selection changes the directory, since it deletes the
 * candidates it doesn't choose, so tests with several names must set up their files anew. An
 * unknown result can still leave part of the identity filled in.
 */
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "config_fixture.h"

namespace {


// One file name with the identity expected from it. A negative hd means that the hardware type
// isn't compared for that row.
struct IdRow {
    const char* file;
    IdentityResult result;
    const char* sn;
    int model;
    int type;
    int hd;
    int hd_known;
};

// The serial number is the 14 characters after the prefix, without a suffix such as _L, and the
// model is its four digits after the letters. Letters alone don't fix the type: KF gives 5 with
// model 8205 but 11 with 8480. The second and third rows differ in one digit, 03 against 04, and
// get hardware types 1 and 11. The _L suffix gives a type marked as known, while _Q yields
// kUnknown with serial number, model and type still set.
TEST_F(ConfigTest, IdentityFromFileName) {
    write_file("ry_config.ini", "");
    const IdRow rows[] = {
        {"dynconfig_KI840521010A01.yaml", IdentityResult::kOk, "KI840521010A01", 8405, 6, 3, 0},
        {"dynconfig_KI840503200B01.yaml", IdentityResult::kOk, "KI840503200B01", 8405, 6, 1, 0},
        {"dynconfig_KI840504200B01.yaml", IdentityResult::kOk, "KI840504200B01", 8405, 6, 11, 0},
        {"dynconfig_KF820505000B00.yaml", IdentityResult::kOk, "KF820505000B00", 8205, 5, 11, 0},
        {"dynconfig_KS840521010A01_L.yaml", IdentityResult::kOk, "KS840521010A01", 8405, 7, 2, 1},
        {"dynconfig_KS840521010A01_Q.yaml", IdentityResult::kUnknown, "KS840521010A01", 8405, 7, -1, 0},
        {"dynconfig_KF848021010A01.yaml", IdentityResult::kOk, "KF848021010A01", 8480, 11, 1, 0},
        {"dynconfig_TK835021010Z01.yaml", IdentityResult::kOk, "TK835021010Z01", 8350, 8, 1, 0},
        {"dynconfig_SB860521010E01.yaml", IdentityResult::kOk, "SB860521010E01", 8605, 12, 3, 0},
        {"dynconfig_KI820521010F01.yaml", IdentityResult::kOk, "KI820521010F01", 8205, 6, 4, 0},
        {"dynconfig_KI820521010X01.yaml", IdentityResult::kOk, "KI820521010X01", 8205, 6, 1, 0},
        {"dynconfig_KI850521010A01.yaml", IdentityResult::kUnknown, "KI850521010A01", 8505, 6, -1, 0},
    };
    for (const IdRow& r : rows) {
        SCOPED_TRACE(r.file);
        // The directory is emptied for each row, otherwise the file of the row before could be
        // selected in place of this one.
        std::filesystem::remove_all(kelo_dir_);
        std::filesystem::create_directories(kelo_dir_);
        write_file(kelo_dir_ + r.file, "");
        Rconfig::init(0);  // resets the record, then takes the identity
        EXPECT_EQ(Rconfig::dynconfig_file(), r.result);
        EXPECT_EQ(Rconfig::get_robot_sn(), r.sn);
        EXPECT_EQ(Rconfig::get_dynconfig_file_name(), r.file);
        EXPECT_EQ(model_number, r.model);
        EXPECT_EQ(robot_type, r.type);
        if (r.hd >= 0) {
            EXPECT_EQ(Rconfig::get_controller_hd_type(), r.hd);
        }
        EXPECT_EQ(Rconfig::get_hd_type_known(), r.hd_known);
        EXPECT_EQ(std::string(robot_sn_prefix), std::string(r.sn).substr(0, 6));
    }
}

TEST_F(ConfigTest, SelectionIsSortedAndRemovesTheRest) {
    write_file("ry_config.ini", "");
    // Two names are valid, and KI sorts before KS, so the KI file is kept whatever order the
    // directory lists them in. A short name, a space or a semicolon in the serial number makes a
    // candidate invalid, and it is deleted too.
    const std::string names[] = {"dynconfig_KS840521010A01.yaml", "dynconfig_KI840521010A01.yaml",
                                 "dynconfig_KI8405210A01.yaml",  // too short
                                 "dynconfig_KI84052 010A01.yaml", "dynconfig_KI8405;1010A01.yaml"};
    for (const auto& n : names) write_file(kelo_dir_ + n, "");
    // A file without the dynconfig prefix must survive the clean-up.
    write_file(kelo_dir_ + "other.yaml", "");
    testing::internal::CaptureStderr();
    std::string name;
    EXPECT_EQ(Rconfig::select_dynconfig_file(name), IdentityResult::kOk);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(name, "dynconfig_KI840521010A01.yaml");
    EXPECT_NE(err.find("delete dynconfig_file " + kelo_dir_ + "dynconfig_KS840521010A01.yaml\n"), std::string::npos);
    EXPECT_NE(err.find("dynconfig_file " + kelo_dir_ + "dynconfig_KI8405210A01.yaml is incorrent, delete\n"),
              std::string::npos);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(kelo_dir_)) left.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dynconfig_KI840521010A01.yaml", "other.yaml"}));
}

TEST_F(ConfigTest, ShortestValidNameUnderAnyPrefix) {
    // 28 characters after the directory are too few; 29 hold a 14-character serial number.
    write_file(kelo_dir_ + "dynconfig_KI84052101A01.yaml", "");
    std::string name;
    EXPECT_EQ(Rconfig::select_dynconfig_file(name), IdentityResult::kUnknown);
    // The prefix takes 10 characters, the serial number 14 and the extension 5, which makes 29.
    // The length must be counted without the directory, whose own length varies.
    write_file(kelo_dir_ + "dynconfig_KI840521010A01.yaml", "");
    EXPECT_EQ(Rconfig::select_dynconfig_file(name), IdentityResult::kOk);
}

TEST_F(ConfigTest, NoFileKeepsRobotType) {
    write_file("ry_config.ini", "");
    Rconfig::init(0);
    // Set after init so that the next call has a value to preserve. Model and hardware type fall
    // back to 8200 and 1, but the robot type stays 7.
    robot_type = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Rconfig::dynconfig_file(), IdentityResult::kUnknown);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[get serial No. Error: ] No correct dyn config file found!\n"),
              std::string::npos);
    EXPECT_EQ(model_number, 8200);
    EXPECT_EQ(Rconfig::get_controller_hd_type(), 1);
    EXPECT_EQ(robot_type, 7);
}

TEST_F(ConfigTest, SerialPrefixes) {
    int type = 0, axes = 0;
    EXPECT_EQ(Rconfig::sn_to_robot_type("KF1", &type, &axes), IdentityResult::kOk);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(axes, 5);
    EXPECT_EQ(Rconfig::sn_to_robot_type("KS1", &type, &axes), IdentityResult::kOk);
    EXPECT_EQ(axes, 7);
    // The axis count is optional: a null pointer is accepted and the type is still written.
    EXPECT_EQ(Rconfig::sn_to_robot_type("TK1", &type, nullptr), IdentityResult::kOk);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(Rconfig::sn_to_robot_type("XX1", &type, &axes), IdentityResult::kUnknown);
    // An unknown prefix leaves the type at the 9 from the call before, yet sets the axis count to
    // 6, replacing the 7 left by KS1.
    EXPECT_EQ(type, 9);
    EXPECT_EQ(axes, 6);
}

TEST_F(ConfigTest, ControllerSerialNumber) {
    write_file("ry_config.ini", "");
    Rconfig::init(0);
    Rconfig::read_controller_sn();
    EXPECT_EQ(Rconfig::get_controller_sn(), "KK000000000000");
    // The serial number is taken from the second line, and its line ending stays part of the
    // stored value. The controller model is the first six characters.
    write_file("controller_info.txt", "header\nQM5120ABC\r\n");
    testing::internal::CaptureStdout();
    Rconfig::read_controller_sn();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("controller SN : QM5120ABC\\r\\n\n"), std::string::npos)
        << "line ends are escaped in the log";
    EXPECT_EQ(Rconfig::get_controller_sn(), "QM5120ABC\r\n");
    EXPECT_STREQ(controller_model, "QM5120");
}

TEST_F(ConfigTest, HardwareTypeFromDrives) {
    // The odd start value shows that the output isn't touched when the drives can't be read.
    int hd = -5;
    EXPECT_EQ(get_real_hd_type(&hd), IdentityResult::kUnknown) << "no joint bus";
    EXPECT_EQ(hd, -5);
    state_stubs().get_hd_type = [](int* v) {
        *v = 11;
        return 0;
    };
    EXPECT_EQ(get_real_hd_type(&hd), IdentityResult::kOk);
    EXPECT_EQ(hd, 11);
}

TEST_F(ConfigTest, SerialDevicesGoThroughThePlatformRoot) {
    Rconfig::init_serial_ports(0);
    // The platform root is put in front of the device path, so the test sees a path below its own
    // directory and not the machine's real serial device.
    EXPECT_EQ(motor_485_dev, dir_ + "/root/dev/ttyAMA1");
    EXPECT_EQ(cgpio_485_dev, dir_ + "/root/dev/ttyAMA4");
}

}  // namespace
