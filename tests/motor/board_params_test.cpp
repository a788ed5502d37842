// Board parameter sync: serial number, friction parameters and POE calibration
// read from the simulated base and tool boards, and the two parameter files
// kept in step with them (rewritten only when they differ, replaced atomically).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "motor/tgpio_fun.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "tool_bus_fixture.h"

namespace {

using tooltest::kBoardSn;

constexpr int kAxes = 6;

// Counts the identity re-selections and model rebuilds of a sync; the identity
// is really re-selected from the files, the model is not built.
struct CountingHost final : TgpioFun::BoardSyncHost {
    int reselects = 0;
    int rebuilds = 0;
    void reselect_identity() override
    {
        ++reselects;
        BoardSyncHost::reselect_identity();
    }
    void rebuild_model() override { ++rebuilds; }
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Sets a file's modification time far into the past and returns it: a write
// after it shows in the time however coarse the file system's clock is.
long long backdate(const std::string& path)
{
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return 1000000000LL * 1000000000LL;
}

long long mtime_ns(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

int float_bits(double v)
{
    float f = static_cast<float>(v);
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return static_cast<int>(u);
}

// Board values of a calibrated six-axis arm; friction of joint j grows with j.
void board_values(TgpioFun::DynParams* d, TgpioFun::PoeParams* p)
{
    std::memset(d, 0, sizeof *d);
    std::memset(p, 0, sizeof *p);
    for (int j = 0; j < kAxes; ++j) {
        d->coulomb_p[j] = static_cast<float>(1.5 + 0.25 * j);
        d->coulomb_n[j] = static_cast<float>(-1.25 - 0.25 * j);
        d->damping_p[j] = static_cast<float>(0.125 * (j + 1));
        d->damping_n[j] = static_cast<float>(-0.125 * (j + 1));
        d->static_fr[j] = static_cast<float>(2.0 + j);
        d->restrained_ratio[j] = 0.5;
        p->omega[j][j % 3] = 1.0;
        p->v[j][0] = static_cast<float>(0.1 * j);
        p->v[j][2] = static_cast<float>(-0.05 * j);
    }
    for (int r = 0; r < 4; ++r)
        p->home[r][r] = 1.0;
    p->home[0][3] = static_cast<float>(0.4);
    p->home[2][3] = static_cast<float>(0.25);
}

class BoardSyncTest : public tooltest::ToolBusTest {
protected:
    void SetUp() override
    {
        ToolBusTest::SetUp();
        // Parameter files of this test only: the platform root and the working
        // directory are the simulator's private root.
        const char* old = std::getenv("KELO_PLATFORM_ROOT");
        saved_root_ = old != nullptr ? old : "";
        had_root_ = old != nullptr;
        setenv("KELO_PLATFORM_ROOT", sim.root().c_str(), 1);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        ASSERT_EQ(chdir(sim.root().c_str()), 0);
        kelo_ = TgpioFun::dynconfig_dir();
        ::mkdir((sim.root() + "/home").c_str(), 0755);
        ::mkdir((sim.root() + "/home/hv").c_str(), 0755);
        ::mkdir(kelo_.c_str(), 0755);
        board_values(&dyn, &poe);
        load_board();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
        if (had_root_)
            setenv("KELO_PLATFORM_ROOT", saved_root_.c_str(), 1);
        else
            unsetenv("KELO_PLATFORM_ROOT");
        ToolBusTest::TearDown();
    }
    void set_float(int reg, double v)
    {
        sim.cmd("set32 tool 10 " + std::to_string(reg) + " " + std::to_string(static_cast<uint32_t>(float_bits(v))));
    }
    void load_board()
    {
        for (int j = 0; j < kAxes; ++j) {
            const double f[6] = {dyn.coulomb_p[j], dyn.coulomb_n[j], dyn.damping_p[j],
                                 dyn.damping_n[j], dyn.static_fr[j], dyn.restrained_ratio[j]};
            for (int k = 0; k < 6; ++k) {
                set_float(0x0D00 + 12 * j + 2 * k, f[k]);
                set_float(0x0E00 + 12 * j + 2 * k, k < 3 ? poe.omega[j][k] : poe.v[j][k - 3]);
            }
        }
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                set_float(0x0F00 + 2 * (4 * r + c), poe.home[r][c]);
    }
    std::string dyn_path(const std::string& sn) { return kelo_ + "dynconfig_" + sn + ".yaml"; }
    std::string poe_path(const std::string& sn) { return "./poe_calibration_" + sn + ".yaml"; }

    TgpioFun::DynParams dyn;
    TgpioFun::PoeParams poe;
    std::string kelo_;

private:
    std::string saved_root_, saved_cwd_;
    bool had_root_ = false;
};

TEST_F(BoardSyncTest, FilesFollowTheBoardAndAreLeftAloneWhenTheyAgree)
{
    // The controller starts with the identity of another arm.
    const std::string old_sn = "KI850300000001";
    ASSERT_EQ(TgpioFun::write_dynconfig_file(dyn_path(old_sn), kAxes, dyn), ToolResult::kOk);
    ASSERT_EQ(TgpioFun::write_poe_file(poe_path(old_sn), kAxes, poe), ToolResult::kOk);
    // Hardware 8503 has no HD type to parse: only the serial number matters here.
    EXPECT_EQ(Rconfig::dynconfig_file(), IdentityResult::kUnknown);
    ASSERT_EQ(Rconfig::get_robot_sn(), old_sn);

    // Another serial number on the board: both files rewritten under it, the old
    // ones removed, the identity re-selected, the model rebuilt twice.
    CountingHost host;
    TgpioFun::sync_board_params(host, 0);
    EXPECT_EQ(host.reselects, 1);
    EXPECT_EQ(host.rebuilds, 2);
    EXPECT_EQ(Rconfig::get_robot_sn(), kBoardSn);
    EXPECT_FALSE(exists(dyn_path(old_sn)));
    EXPECT_FALSE(exists(poe_path(old_sn)));
    EXPECT_EQ(read_file(dyn_path(kBoardSn)), TgpioFun::dynconfig_text(kAxes, dyn));
    EXPECT_EQ(read_file(poe_path(kBoardSn)), TgpioFun::poe_text(kAxes, poe));
    EXPECT_NE(read_file(dyn_path(kBoardSn)).find("KELO_AXIS1:\n  coulomb_p: 1.500000\n  coulomb_n: -1.250000\n"),
              std::string::npos);
    EXPECT_NE(read_file(dyn_path(kBoardSn)).find("  restrained_ratio: 0.50\n"), std::string::npos);
    EXPECT_NE(read_file(poe_path(kBoardSn)).find("HOME_TF:\n  -\n    - 1.000000\n"), std::string::npos);

    // Same serial number, same values: nothing touched, nothing rebuilt.
    const long long dyn_t = backdate(dyn_path(kBoardSn)), poe_t = backdate(poe_path(kBoardSn));
    CountingHost again;
    TgpioFun::sync_board_params(again, 0);
    EXPECT_EQ(again.reselects + again.rebuilds, 0);
    EXPECT_EQ(mtime_ns(dyn_path(kBoardSn)), dyn_t);
    EXPECT_EQ(mtime_ns(poe_path(kBoardSn)), poe_t);

    // One friction value changed on the board: only the dynamic configuration is
    // rewritten, with the new line, and the next power-on leaves it alone.
    dyn.coulomb_p[1] = 2.75;
    set_float(0x0D00 + 12, 2.75);
    CountingHost changed;
    TgpioFun::sync_board_params(changed, 0);
    EXPECT_EQ(changed.reselects, 1);
    EXPECT_EQ(changed.rebuilds, 1);
    EXPECT_NE(read_file(dyn_path(kBoardSn)).find("KELO_AXIS2:\n  coulomb_p: 2.750000\n"), std::string::npos);
    EXPECT_EQ(mtime_ns(poe_path(kBoardSn)), poe_t);
    EXPECT_GT(mtime_ns(dyn_path(kBoardSn)), dyn_t);
    const long long dyn_t2 = backdate(dyn_path(kBoardSn));
    CountingHost after;
    TgpioFun::sync_board_params(after, 0);
    EXPECT_EQ(after.reselects + after.rebuilds, 0);
    EXPECT_EQ(mtime_ns(dyn_path(kBoardSn)), dyn_t2);
}

void exit_before_rename() { _exit(0); }

TEST_F(BoardSyncTest, APowerLossBetweenWriteAndRenameKeepsTheOldIdentity)
{
    const std::string old_sn = "KI850300000001";
    ASSERT_EQ(TgpioFun::write_dynconfig_file(dyn_path(old_sn), kAxes, dyn), ToolResult::kOk);
    const std::string old_text = read_file(dyn_path(old_sn));

    TgpioFun::DynParams changed = dyn;
    changed.static_fr[0] = 9.0;
    const std::string dir = kelo_;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)TgpioFun::replace_param_file(dir, std::string("dynconfig_") + kBoardSn + ".yaml",
                                           TgpioFun::dynconfig_text(kAxes, changed), "dynconfig_", "dynconfig", &dir,
                                           1, &exit_before_rename);
        _exit(1);  // not reached: the "power" went before the rename
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // The old identity is whole and still the one selected; the new one never appeared.
    EXPECT_EQ(read_file(dyn_path(old_sn)), old_text);
    EXPECT_FALSE(exists(dyn_path(kBoardSn)));
    std::string name;
    ASSERT_EQ(Rconfig::select_dynconfig_file(name), IdentityResult::kOk);
    EXPECT_EQ(name, "dynconfig_" + old_sn + ".yaml");

    // The next sync replaces it and clears the half-written leftover.
    ASSERT_EQ(TgpioFun::write_dynconfig_file(dyn_path(kBoardSn), kAxes, changed), ToolResult::kOk);
    EXPECT_FALSE(exists(dyn_path(old_sn)));
    EXPECT_NE(read_file(dyn_path(kBoardSn)).find("  static: 9.000000\n"), std::string::npos);
    ASSERT_EQ(Rconfig::select_dynconfig_file(name), IdentityResult::kOk);
    EXPECT_EQ(name, std::string("dynconfig_") + kBoardSn + ".yaml");
    EXPECT_EQ(system(("test -z \"$(ls -A " + kelo_ + " | grep '\\.tmp$')\"").c_str()), 0) << "leftover temporary file";
}

TEST_F(BoardSyncTest, SerialNumberFromTheBaseBoardOrElseTheToolBoard)
{
    char sn[TgpioFun::kBoardSnChars + 1];
    int board = 0;
    ASSERT_EQ(TgpioFun::read_board_sn(sn, &board), ToolResult::kOk);
    EXPECT_EQ(board, 10);
    EXPECT_STREQ(sn, kBoardSn);

    // A base board that answers with an error: the tool board's number.
    sim.cmd("fault tool 10 * error 0 2");
    ASSERT_EQ(TgpioFun::read_board_sn(sn, &board), ToolResult::kOk);
    EXPECT_EQ(board, 9);
    EXPECT_STREQ(sn, kBoardSn);
    EXPECT_EQ(get_err(), 0);  // serial-number reads raise nothing

    // A tool-board number with a blank in it is refused; no answer at all is -1,
    // and the sync then takes the old hardware number.
    sim.cmd("set tool 9 0x0903 0x2041");
    EXPECT_EQ(TgpioFun::read_board_sn(sn, &board), ToolResult::kInvalid);
    sim.cmd("fault tool 9 * silence 0");
    EXPECT_EQ(TgpioFun::read_board_sn(sn, &board), ToolResult::kFailed);
    model_number = 8503;
    CountingHost host;
    TgpioFun::sync_board_params(host, 0);
    EXPECT_EQ(model_number, 8200);
    EXPECT_EQ(host.reselects + host.rebuilds, 0);
}

TEST_F(BoardSyncTest, InvalidOrAllZeroBoardValuesLeaveTheFilesAlone)
{
    TgpioFun::DynParams d;
    TgpioFun::PoeParams p;
    ASSERT_EQ(TgpioFun::read_dyn_params(10, kAxes, &d), ToolResult::kOk);
    EXPECT_EQ(TgpioFun::dynconfig_text(kAxes, d), TgpioFun::dynconfig_text(kAxes, dyn));
    ASSERT_EQ(TgpioFun::read_poe_params(10, kAxes, &p), ToolResult::kOk);
    EXPECT_EQ(TgpioFun::poe_text(kAxes, p), TgpioFun::poe_text(kAxes, poe));

    const struct {
        uint32_t bits;
        ToolResult result;
    } rows[] = {
        {0x7FC00000u, ToolResult::kInvalid},  // not a number
        {0x43480000u, ToolResult::kInvalid},  // 200: no friction parameter is that large
        {0x00000001u, ToolResult::kOk},       // a denormal counts as zero, the other values are not
    };
    for (const auto& r : rows) {
        sim.cmd("set32 tool 10 0x0D02 " + std::to_string(r.bits));
        EXPECT_EQ(TgpioFun::read_dyn_params(10, kAxes, &d), r.result) << std::hex << r.bits;
    }

    // An empty board: all zero.
    for (int j = 0; j < kAxes; ++j)
        for (int k = 0; k < 6; ++k)
            sim.cmd("set32 tool 10 " + std::to_string(0x0D00 + 12 * j + 2 * k) + " 0");
    EXPECT_EQ(TgpioFun::read_dyn_params(10, kAxes, &d), ToolResult::kAllZero);

    // A file that a sync would write compares equal; one changed digit does not.
    const std::string path = dyn_path("KI850300000002");
    ASSERT_EQ(TgpioFun::write_dynconfig_file(path, kAxes, dyn), ToolResult::kOk);
    EXPECT_EQ(TgpioFun::compare_dynconfig_file(path, dyn), ToolResult::kOk);
    TgpioFun::DynParams other = dyn;
    other.damping_n[5] += 1e-5;
    EXPECT_EQ(TgpioFun::compare_dynconfig_file(path, other), ToolResult::kDiffers);
    EXPECT_EQ(TgpioFun::compare_dynconfig_file(path + ".missing", dyn), ToolResult::kDiffers);
    // A five-axis file lacks the sixth block the comparison expects.
    ASSERT_EQ(TgpioFun::write_dynconfig_file(path, 5, dyn), ToolResult::kOk);
    EXPECT_EQ(TgpioFun::compare_dynconfig_file(path, dyn), ToolResult::kDiffers);
}

}  // namespace
