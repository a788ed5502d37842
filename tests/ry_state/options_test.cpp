/*
 * Checks how command-line letters turn into function flags. Each test hands parse() a list of
 * arguments and then reads the flag table or the printed text; flags 7 and 8 are on without any
 * option.
 */
#include <unistd.h>

#include <vector>

#include "ry_config/config_fixture.h"  // the configuration fixture (tests/ry_config/)
#include "ry_state/parse_options.h"

namespace {

int g_two_port_runs = 0;

class OptionsTest : public ConfigTest {
protected:
    // Parses a command line from a fresh getopt state.
    static void parse(std::vector<std::string> args) {
        args.insert(args.begin(), "kelo_controller");
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not grow after this loop.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 0;  // full re-initialisation of getopt
        parse_options(static_cast<int>(args.size()), argv.data());
    }
    static std::vector<int> flags() {
        std::vector<int> f;
        for (int i = 0; i < RYFUN_COUNT; ++i) f.push_back(get_fun_flag(i));
        return f;
    }
};

TEST_F(OptionsTest, NoOptionsKeepDefaults) {
    parse({});
    EXPECT_EQ(flags(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
}

TEST_F(OptionsTest, CombinedAndSeparateOptions) {
    // getopt reads this word as four separate letters, which turn on flags 0, 2, 5 and 6.
    parse({"-lost"});
    EXPECT_EQ(flags(), (std::vector<int>{1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0}));
    parse({"-u", "-p", "-e", "-c", "-m", "-r", "-n"});
    EXPECT_EQ(flags(), (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));
}

TEST_F(OptionsTest, HelpAndUnknownLettersPrintTheTextAndGoOn) {
    testing::internal::CaptureStdout();
    parse({"-k", "-s"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I Don't tell you......       \nha ha ha ha ha ha......      \n\n");
    EXPECT_EQ(get_fun_flag(RYFUN_TCPPT), 1);
}

TEST_F(OptionsTest, PortTestRunsAfterEarlierOptions) {
    state_stubs().test_xr17v35x_two_ports = [] { ++g_two_port_runs; };
    // -s stands before -z, so its flag shows that options ahead of the port test are applied.
    parse({"-s", "-z"});
    EXPECT_EQ(get_fun_flag(RYFUN_TCPPT), 1);
    EXPECT_EQ(g_two_port_runs, 1);
}

}  // namespace
