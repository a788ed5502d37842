/*
 * Runs the start-up helpers against a throwaway directory tree. The fixture makes that directory
 * both the working directory and the platform root, so relative paths such as lib/ and rooted ones
 * such as /usr/local/lib64 land inside it. A stub update script leaves files behind, from which
 * the tests read whether it ran, with which arguments and with what input. Working directory and
 * environment belong to the whole process, so the fixture sets them before each test and resets
 * them afterwards.
 */
#include <gtest/gtest.h>

#include "support/proc_helpers.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "start_up.h"

namespace {

using test_support::read_file;

// Gives 0 when stat fails, so a missing file cannot match an expected mode. The mask drops the
// file type bits.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A scratch working directory with "lib/" and a platform root of its own;
// the update script records its arguments and standard input.
class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "./startup_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Resolved before the chdir below; afterwards the relative template would no longer name
        // this directory.
        dir_ = test_support::real_path(tmpl);
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        old_root_ = getenv("KELO_PLATFORM_ROOT") ? getenv("KELO_PLATFORM_ROOT") : "";
        setenv("KELO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
        unsetenv(kAdminPasswordFileEnv);
        lib64_ = dir_ + "/root/usr/local/lib64/";
        ASSERT_EQ(system(("mkdir -p lib " + lib64_).c_str()), 0);
        std::ofstream script("lib/update_collis_lib.sh");
        // Both redirections go one level up, so the records land in dir_ only if the script runs
        // with lib/ as its working directory. Exit status 7 is distinct from the 0 that stands for
        // no update.
        script << "printf '%s|' \"$@\" > ../script_args\ncat > ../script_stdin\nexit 7\n";
    }
    void TearDown() override
    {
        (void)!chdir(old_cwd_);
        setenv("KELO_PLATFORM_ROOT", old_root_.c_str(), 1);
        unsetenv(kAdminPasswordFileEnv);
    }
    void write(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        // The temporary stream closes at the end of this statement, so the text is written before
        // chmod sets the exact mode, whatever the umask.
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }

    std::string dir_, lib64_, old_root_;
    char old_cwd_[4096];
};

TEST_F(StartUpTest, SameLibraryInstalledNoUpdateOnlyTheInstalledFileGetsItsMode)
{
    write("lib/libkelo_collision.so.1.0.10", "LIB-A");
    write(lib64_ + "libkelo_collision.so.1.0.10", "LIB-A", 0600);
    write(lib64_ + "libkelo_collision.so", "LIB-A", 0600);
    write(lib64_ + "libother.so", "OTHER", 0600);
    EXPECT_EQ(update_collision_lib("1.0.10"), 0);
    EXPECT_EQ(read_file("script_args"), "");  // not run
    EXPECT_EQ(mode_of(lib64_ + "libkelo_collision.so"), 0755u);
    EXPECT_EQ(mode_of(lib64_ + "libother.so"), 0600u);
    EXPECT_EQ(mode_of(lib64_ + "libkelo_collision.so.1.0.10"), 0600u);
}

TEST_F(StartUpTest, UpdateRunsWithoutPasswordOnItsCommandLine)
{
    // Cases: the versioned library missing, and present but differing from the copy under lib/.
    for (bool versioned_present : {false, true}) {
        SCOPED_TRACE(versioned_present);
        // Removes the previous round's record, so a round that never runs the script cannot pass
        // on old output.
        unlink("script_args");
        write("lib/libkelo_collision.so.1.0.10", "LIB-NEW");
        write(lib64_ + "libkelo_collision.so", "LIB-OLD", 0600);
        if (versioned_present)
            write(lib64_ + "libkelo_collision.so.1.0.10", "LIB-OLD");
        // A valid password setting exists, but as root none is needed or passed.
        write(dir_ + "/pw", "s3cret\n", 0600);
        setenv(kAdminPasswordFileEnv, (dir_ + "/pw").c_str(), 1);
        EXPECT_EQ(update_collision_lib("1.0.10"), 7);  // the script's exit status
        // printf repeats its format for each argument: an empty first one gives "|", the version
        // then gives "1.0.10|".
        EXPECT_EQ(read_file("script_args"), "|1.0.10|");
        EXPECT_EQ(read_file("script_stdin").find("s3cret"), std::string::npos);
        EXPECT_EQ(mode_of(lib64_ + "libkelo_collision.so"), 0755u);
    }
}

TEST_F(StartUpTest, PasswordFileMustBeRootOwnedMode0600)
{
    std::string pw;
    EXPECT_FALSE(read_admin_password(&pw));  // no setting
    write(dir_ + "/pw", "top secret\nsecond line\n", 0644);
    setenv(kAdminPasswordFileEnv, (dir_ + "/pw").c_str(), 1);
    EXPECT_FALSE(read_admin_password(&pw));  // readable by others
    chmod((dir_ + "/pw").c_str(), 0600);
    if (geteuid() == 0) {
        ASSERT_TRUE(read_admin_password(&pw));
        // Only the first line counts, without its newline.
        EXPECT_EQ(pw, "top secret");
        ASSERT_EQ(chown((dir_ + "/pw").c_str(), 1, 1), 0);
        EXPECT_FALSE(read_admin_password(&pw));  // not owned by root
    }
    symlink((dir_ + "/pw").c_str(), (dir_ + "/pw_link").c_str());
    setenv(kAdminPasswordFileEnv, (dir_ + "/pw_link").c_str(), 1);
    EXPECT_FALSE(read_admin_password(&pw));
}

TEST_F(StartUpTest, KernelTypeFromSerialDevice)
{
    // No ttyXR0 under the platform root gives 1. A plain file made by touch is enough to turn the
    // answer to 0.
    EXPECT_EQ(get_kernel_type(), 1);
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/dev && touch " + dir_ + "/root/dev/ttyXR0").c_str()), 0);
    EXPECT_EQ(get_kernel_type(), 0);
}

TEST(VersionTexts, FixedValues)
{
    EXPECT_STREQ(get_version_tag(), "h2");
    EXPECT_STREQ(get_main_proc_name(), "main_proc");
    EXPECT_STREQ(kFirmwareVersion, "v2.8.2");
}

}  // namespace
