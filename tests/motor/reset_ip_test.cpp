// Reset-IP button and network reset on a platform tree of the test's own: a
// fake sysfs GPIO chip and pin (a pipe stands in for the pin's value file, so
// each write is an edge), a device-tree model line and the network file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "motor/reset_ip.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"

namespace {

std::string read_file(const std::string& path)
{
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

void mkdirs(const std::string& path) { ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0); }

class ResetNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* root = getenv("KELO_PLATFORM_ROOT");
        ASSERT_TRUE(root != nullptr && root[0] != '\0' && std::string(root) != "/")
            << "tests write only under their platform root";
        ASSERT_EQ(system(("rm -rf '" + platform_path("/etc") + "' '" + platform_path("/home") + "' '" +
                          platform_path("/sys") + "' '" + platform_path("/proc") + "' '" +
                          platform_path("/power_request") + "'")
                             .c_str()),
                  0);
        mkdirs(platform_path("/etc/network"));
        mkdirs(platform_path("/home/hv/Kelo"));
        net_ = platform_path("/etc/network/interfaces");
        std::ofstream(net_) << "auto eth0\niface eth0 inet dhcp\n";
    }
    void TearDown() override
    {
        stop_reset_ip_thread();
        // A replacement left behind would be restored by the next test of
        // this program's platform tree that resets the network.
        unlink(platform_path("/home/hv/Kelo/interfaces").c_str());
    }

    std::string net_;
};

TEST_F(ResetNetTest, RestoresTheBuiltInTextOnceAndThenFindsItTheSame)
{
    EXPECT_EQ(reset_net_config(), ResetNetResult::kDone);
    EXPECT_EQ(read_file(net_), kDefaultNetInterfaces);
    EXPECT_EQ(reset_net_config(), ResetNetResult::kSame);
    // Nothing but the file itself is left in the directory (no temporary file).
    EXPECT_EQ(system(("test $(ls '" + platform_path("/etc/network") + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(ResetNetTest, TakesTheHomeCopyOnlyWhenNobodyButRootMayChangeIt)
{
    const std::string home = platform_path("/home/hv/Kelo/interfaces");
    const std::string custom = "auto eth0\niface eth0 inet static\naddress 10.0.0.5\n";
    std::ofstream(home) << custom;
    chmod(home.c_str(), 0666);
    EXPECT_EQ(reset_net_config(), ResetNetResult::kDone);
    EXPECT_EQ(read_file(net_), kDefaultNetInterfaces);
    chmod(home.c_str(), 0644);
    if (geteuid() == 0) {
        EXPECT_EQ(reset_net_config(), ResetNetResult::kDone);
        EXPECT_EQ(read_file(net_), custom);
    }
}

TEST_F(ResetNetTest, MissingNetworkFileIsAnErrorAndWritesNothing)
{
    unlink(net_.c_str());
    EXPECT_EQ(reset_net_config(), ResetNetResult::kNoRead);
    EXPECT_FALSE(std::ifstream(net_).good());
}

TEST(ResetIpPaths, JoinPathPutsExactlyOneSlash)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {{"/sys/class/gpio", "export", "/sys/class/gpio/export"},
                          {"/sys/class/gpio/", "export", "/sys/class/gpio/export"},
                          {"/sys/class/gpio/", "/export", "/sys/class/gpio/export"},
                          {"", "export", "export"},
                          {"/sys", "", "/sys"},
                          {"/", "sys", "/sys"}};
    for (const Case& c : cases)
        EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// A GPIO chip under the fake sysfs.
void make_chip(const std::string& name, const std::string& label, int base, uint32_t dt_reg)
{
    const std::string dir = platform_path("/sys/class/gpio/" + name);
    mkdirs(dir + "/device/of_node");
    std::ofstream(dir + "/label") << label << "\n";
    std::ofstream(dir + "/base") << base << "\n";
    const unsigned char reg[4] = {static_cast<unsigned char>(dt_reg >> 24), static_cast<unsigned char>(dt_reg >> 16),
                                  static_cast<unsigned char>(dt_reg >> 8), static_cast<unsigned char>(dt_reg)};
    std::ofstream(dir + "/device/of_node/reg", std::ios::binary).write(reinterpret_cast<const char*>(reg), 4);
}

void set_model(const std::string& line)
{
    mkdirs(platform_path("/proc/device-tree"));
    std::ofstream(platform_path("/proc/device-tree/model")) << line << '\0';
}

TEST_F(ResetNetTest, FindsTheChipByLabelOrByDeviceTreeRegister)
{
    set_model("Raspberry Pi Compute Module 4 Rev 1.1");
    EXPECT_EQ(get_cm_model(), ComputeModule::kCm4);
    make_chip("gpiochip0", "brcmvirt-gpio", 100, 0x12345678u);
    make_chip("gpiochip504", "pinctrl-bcm2711@fe200000", 504, 0u);  // the label decides, not the register
    EXPECT_EQ(find_reset_ip_gpio_base(ComputeModule::kCm4), 504);
    EXPECT_EQ(system(("rm -rf '" + platform_path("/sys/class/gpio/gpiochip504") + "'").c_str()), 0);
    make_chip("gpiochip512", "raspberrypi-exp-gpio", 512, 0x7e200000u);  // no at sign: the register decides
    EXPECT_EQ(find_reset_ip_gpio_base(ComputeModule::kCm4), 512);
    set_model("Raspberry Pi 4 Model B");
    EXPECT_EQ(get_cm_model(), ComputeModule::kUnknown);
    set_model("Raspberry Pi Compute Module 5 Rev 1.0");
    EXPECT_EQ(get_cm_model(), ComputeModule::kCm5);
}

class ResetIpButtonTest : public ResetNetTest {
protected:
    void SetUp() override
    {
        ResetNetTest::SetUp();
        set_model("Raspberry Pi Compute Module 4 Rev 1.1");
        make_chip("gpiochip504", "pinctrl-bcm2711@fe200000", 504, 0x7e200000u);
        const std::string pin = platform_path("/sys/class/gpio/gpio544");  // base + 40
        mkdirs(pin);
        std::ofstream(pin + "/direction").close();
        std::ofstream(pin + "/edge").close();
        value_ = pin + "/value";
        ASSERT_EQ(mkfifo(value_.c_str(), 0600), 0);
        // Held open for writing so the thread's reader never sees an end of file.
        writer_ = open(value_.c_str(), O_RDWR);
        ASSERT_GE(writer_, 0);
        start_reset_ip_thread();
        test_support::wait_until(
            [&] { return read_file(pin + "/direction") == "in" && read_file(pin + "/edge") == "both"; }, 5000000);
        EXPECT_EQ(read_file(pin + "/direction"), "in");
        EXPECT_EQ(read_file(pin + "/edge"), "both");
    }
    void TearDown() override
    {
        stop_reset_ip_thread();
        close(writer_);
    }
    // One edge. A pipe stands in for the pin's value file: two values written
    // before the thread reads would reach it as one, where the real file gives
    // the pin's level at each edge. So each value waits until it has been read.
    void pin(const char* v)
    {
        ASSERT_EQ(write(writer_, v, 2), 2);
        int unread = 0;
        test_support::wait_until([&] { return ioctl(writer_, FIONREAD, &unread) == 0 && unread == 0; }, 5000000, 1000);
        ASSERT_EQ(unread, 0) << "the button thread did not read the pin";
    }
    bool rebooted() { return std::ifstream(platform_path("/power_request")).good(); }
    // Whether a reboot request is recorded whole within `limit_us`: restoring
    // the network file syncs its file system, which a loaded host may take a
    // while over, and the record's file exists a moment before its line.
    bool rebooted_within(int64_t limit_us)
    {
        const std::string power = platform_path("/power_request");
        return test_support::wait_until([&] { return test_support::power_request_recorded(power); }, limit_us);
    }

    std::string value_;
    int writer_ = -1;
};

TEST_F(ResetIpButtonTest, HoldingFiveSecondsRestoresTheNetworkAndRecordsAReboot)
{
    pin("0\n");
    // The button thread stamps the edge with its own clock and shows nothing
    // until the 5 s have passed, so only a sleep can stand short of them; the
    // pin is read (its stamp taken) before this sleep starts, so a late wake
    // of this test is the only way it could overshoot.
    sleep_us(4500000);
    EXPECT_FALSE(rebooted());
    EXPECT_EQ(read_file(net_), "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_TRUE(rebooted_within(10000000));
    EXPECT_EQ(read_file(net_), kDefaultNetInterfaces);
    EXPECT_EQ(read_file(platform_path("/power_request")), "/sbin/reboot\n");
}

TEST_F(ResetIpButtonTest, AShortPressDoesNothing)
{
    pin("0\n");
    sleep_us(1000000);  // the press
    pin("1\n");
    // Nothing to wait for: the thread shows no sign of a hold that did not
    // come, so the test gives it its 5 s and more after the release.
    sleep_us(5500000);
    EXPECT_FALSE(rebooted());
    EXPECT_EQ(read_file(net_), "auto eth0\niface eth0 inet dhcp\n");
}

TEST_F(ResetIpButtonTest, HoldingWhenTheFileIsAlreadyRestoredKeepsWatchingWithoutAReboot)
{
    std::ofstream(net_) << kDefaultNetInterfaces;
    pin("0\n");
    // The hold's 5 s and more on the thread's clock (no sign of a hold that
    // found nothing to restore, but the file staying as it is).
    sleep_us(5500000);
    EXPECT_FALSE(rebooted());
    // Still watching: a release and a new hold after the file changed resets it.
    std::ofstream(net_) << "auto eth0\niface eth0 inet dhcp\n";
    pin("1\n");
    sleep_us(100000);  // the release, read before the next press (each edge waits to be read)
    pin("0\n");
    EXPECT_TRUE(rebooted_within(15000000));
}

}  // namespace
