// The trajectory recorder on its own queue in a scratch working directory:
// recording as the motor loop does it, saving, loading with resampling, the
// status, the duration, the speed check and the motor loop's playback steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "online/traj_record.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"
#include "runtime/ring_que.h"
#include "runtime/rt_helpers.h"
#include "support/proc_helpers.h"
#include "support/traj_scratch.h"

namespace {

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// checks that the file exists.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// std::getline drops the newline and gives no empty entry after a final one, so the size is the
// number of lines in the file.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

TrajPoint at(double j1, double j2 = 0)
{
    TrajPoint p{};
    p.joint[0] = j1;
    p.joint[1] = j2;
    return p;
}

// The recorder is used without an object, so its state can outlive a test. SetUp therefore checks
// that the status is idle once the scratch directory is entered, before a test relies on it.
class TrajRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const double zero[7] = {};
        state_init(zero, 0x3F, 0x3F);
        // This is the rate written into saved headers and the one that loaded files are resampled
        // to; the expected counts and durations below depend on it.
        FREQUENCY = 250.0;
        scratch_.enter();
        ASSERT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kIdle);
    }
    void TearDown() override
    {
        // A test may leave playback mode set, in which start_record does nothing. Resetting it
        // here also covers a test that ended early on a failed assertion.
        ry_state_block().runing_mode.store(MODE_POSITION);
        scratch_.leave();
    }

    // The motor loop's recording step for each point, after start_record.
    void record(const std::vector<TrajPoint>& pts)
    {
        Traj_record::start_record();
        // A failed ASSERT returns from this helper only, before stop_record, and the calling test
        // carries on.
        for (const TrajPoint& p : pts)
            ASSERT_EQ(Traj_record::record_point(p.joint), TrajResult::kOk);
        Traj_record::stop_record();
    }
    std::vector<TrajPoint> queue_points()
    {
        // Points are read by index and must stay in the queue meanwhile; if reading removed them,
        // the later indexes would shift.
        std::vector<TrajPoint> out(static_cast<size_t>(Traj_record::size()));
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(Traj_record::point(static_cast<int64_t>(i), &out[i]), TrajResult::kOk);
        return out;
    }
    TrajResult load(const std::string& name) { return Traj_record::load_traj_file(name.c_str(), TrajTaskRef{}); }
    // A read of the status, then the value it turned into.
    std::pair<TrajRwStatus, TrajRwStatus> status_twice()
    {
        // A finished result is handed out once. The first read gives it and clears it, so the
        // second shows the underlying state: idle, or loading while a load is pending.
        const TrajRwStatus a = Traj_record::get_rw_status();
        return {a, Traj_record::get_rw_status()};
    }

    TrajScratch scratch_;
};

// One second of a joint-1 ramp, saved under a name: the header exactly, then
// seven six-decimal values per line; the status reads saving or saved, then 0.
TEST_F(TrajRecordTest, RecordOneSecondAndSave)
{
    // Neighbouring points are 0.002 apart, more than the 0.0011 that already counts as a
    // difference, so the ramp contains no repeats to cut.
    std::vector<TrajPoint> pts;
    for (int i = 0; i < 250; ++i)
        pts.push_back(at(0.002 * i));
    record(pts);
    Traj_record::start_save("t1", rybus_t{});
    const TrajRwStatus first = Traj_record::get_rw_status();
    EXPECT_TRUE(first == TrajRwStatus::kSaving || first == TrajRwStatus::kSaved) << static_cast<int>(first);
    TrajRwStatus s = first;
    test_support::wait_until([&] { return (s = Traj_record::get_rw_status()) == TrajRwStatus::kSaved; }, 10000000,
                             10000);
    ASSERT_EQ(s, TrajRwStatus::kSaved);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kIdle);

    const std::vector<std::string> lines = lines_of(read_text("traj/t1"));
    ASSERT_EQ(lines.size(), 250u) << "the header and every point but the first";
    EXPECT_EQ(lines[0], "# frequency=250.000000");
    const std::regex point("(-?[0-9]+\\.[0-9]{6},){7}");
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], point)) << i << ": " << lines[i];
    // The ramp starts at 0, but that first point is not written; the file opens with the second
    // one.
    EXPECT_EQ(lines[1].substr(0, 9), "0.002000,");
    EXPECT_EQ(Traj_record::size(), 0) << "a saved recording leaves the queue";
    // No temporary file is left behind.
    EXPECT_NE(access("traj/.t1.saving", F_OK), 0);
}

// Rest, motion, rest: the moving points and one point of the final rest.
TEST_F(TrajRecordTest, SaveCutsRepeatedHeadAndTail)
{
    // None of the 100 points at 0.0 reach the file, not even the last one before the motion. Of
    // the 100 final points at 0.25 the first is kept, so 220 recorded points become 21 lines and
    // the header.
    std::vector<TrajPoint> pts(100, at(0.0));
    for (int i = 1; i <= 20; ++i)
        pts.push_back(at(0.01 * i));
    for (int i = 0; i < 100; ++i)
        pts.push_back(at(0.25));
    record(pts);
    ASSERT_EQ(Traj_record::save_traj("cut"), TrajResult::kOk);
    const std::vector<std::string> lines = lines_of(read_text("traj/cut"));
    ASSERT_EQ(lines.size(), 1u + 20u + 1u);
    EXPECT_EQ(lines[1].substr(0, 9), "0.010000,");
    EXPECT_EQ(lines[20].substr(0, 9), "0.200000,");
    EXPECT_EQ(lines[21].substr(0, 9), "0.250000,");
}

// What the saver wrote loads back at the same frequency as the same points.
TEST_F(TrajRecordTest, SavedFileLoadsBackAsTheSamePoints)
{
    std::vector<TrajPoint> pts;
    // The ends must move enough not to be cut as rest. Even the last step, from sin(4.98) to
    // sin(4.99), changes joint 1 by about 0.0027.
    for (int i = 0; i < 500; ++i)
        pts.push_back(at(std::sin(0.01 * i), -0.5 + 0.001 * i));
    record(pts);
    ASSERT_EQ(Traj_record::save_traj("round"), TrajResult::kOk);
    ASSERT_EQ(load("round"), TrajResult::kOk);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoaded);
    const std::vector<TrajPoint> back = queue_points();
    ASSERT_EQ(back.size(), pts.size() - 1) << "all but the first point, which the saver leaves out";
    for (size_t i = 0; i < back.size(); ++i) {
        // Six decimals round by at most half of the last digit, which is 5e-7. The index is
        // shifted by one because the first recorded point is not in the file.
        ASSERT_NEAR(back[i].joint[0], pts[i + 1].joint[0], 5e-7) << i;
        ASSERT_NEAR(back[i].joint[1], pts[i + 1].joint[1], 5e-7) << i;
    }
}

TEST_F(TrajRecordTest, HundredHertzFileResampledWithItsDuration)
{
    std::ofstream("traj/h100") << "# frequency=100\n0,0,0,0,0,0,0,\n0.1,0,0,0,0,0,0,\n0.2,0,0,0,0,0,0,\n";
    ASSERT_EQ(load("h100"), TrajResult::kOk);
    EXPECT_EQ(status_twice(), std::make_pair(TrajRwStatus::kLoaded, TrajRwStatus::kIdle));
    // Each of the 6 resampled points counts as one 4 ms cycle, giving 0.024 s, although only 0.020
    // s lie between the first and the last.
    EXPECT_NEAR(Traj_record::get_duration(), 0.024, 1e-12);
    const std::vector<TrajPoint> got = queue_points();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i].joint[0], 0.04 * static_cast<double>(i), 1e-12);
}

TEST_F(TrajRecordTest, LineWithSixValuesIsRejectedWithItsNumber)
{
    // The short line is the third in the file, yet it is reported as number 2: the header does not
    // add to the number.
    std::ofstream("traj/six") << "# frequency=250.000000\n0,0,0,0,0,0,0,\n0.1,0,0,0,0,0,\n0.2,0,0,0,0,0,0,\n";
    testing::internal::CaptureStderr();
    // The result and the status say different things here. kOk means that there are points to
    // play, while the status reports kLoadFailed because a line was dropped. A caller that looks
    // only at the result misses the bad line.
    ASSERT_EQ(load("six"), TrajResult::kOk);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Error: ] In Line 2, number of axis (6) not correct!\n"), std::string::npos) << err;
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoadFailed);
    EXPECT_EQ(Traj_record::size(), 2) << "the other lines load";
}

// Names from the wire never leave the trajectory folder, and links are not followed.
TEST_F(TrajRecordTest, NamesOutsideTheFolderAndLinksFail)
{
    // Seen from the traj folder, "../ry_config.ini" is exactly this file, so its unchanged text
    // shows that the refused save wrote nothing there.
    std::ofstream("ry_config.ini") << "[section_wr]\nkeep=1\n";
    // Three different points give the saver something to write, so the failure can only come from
    // the name.
    record({at(0), at(0.1), at(0.2)});
    EXPECT_EQ(Traj_record::save_traj("../ry_config.ini"), TrajResult::kFailed);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kSaveFailed);
    EXPECT_EQ(read_text("ry_config.ini"), "[section_wr]\nkeep=1\n");
    EXPECT_EQ(Traj_record::size(), 3) << "a failed save keeps the recording";

    EXPECT_EQ(load("../../etc/passwd"), TrajResult::kFailed);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoadFailed);

    // A link inside the folder: loading it fails, saving over it replaces the
    // link and leaves its target alone.
    std::ofstream("outside") << "# frequency=250\n1,1,1,1,1,1,1,\n";
    // The link target is resolved from inside traj and so leads to the file just written. That
    // file is a valid trajectory, so loading fails because of the link and not because of the
    // content.
    ASSERT_EQ(symlink("../outside", "traj/link"), 0);
    EXPECT_EQ(load("link"), TrajResult::kFailed);
    ASSERT_EQ(mkfifo("traj/fifo", 0644), 0);
    EXPECT_EQ(load("fifo"), TrajResult::kFailed) << "only regular files are read (a pipe would block the loader)";
    // Recorded afresh, since the failed loads in between may have emptied the queue.
    record({at(0), at(0.1), at(0.2)});
    ASSERT_EQ(Traj_record::save_traj("link"), TrajResult::kOk);
    EXPECT_EQ(read_text("outside"), "# frequency=250\n1,1,1,1,1,1,1,\n");
    struct stat st;
    // lstat looks at the entry itself. stat would follow a link that was still there and report
    // its regular target, so the check would pass wrongly.
    ASSERT_EQ(lstat("traj/link", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TrajRecordTest, SaveRefusesEmptyRecordingAndKeepsOneItCannotWrite)
{
    EXPECT_EQ(Traj_record::save_traj("empty"), TrajResult::kFailed);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kSaveFailed);
    EXPECT_NE(access("traj/empty", F_OK), 0);

    record({at(0), at(0.1), at(0.2)});
    // rmdir works only on an empty folder, so this also shows that the refused save left nothing
    // behind, not even a temporary file.
    ASSERT_EQ(rmdir("traj"), 0);
    // With a plain file in place of the folder, nothing can be created below it, even by root,
    // which permission bits would not stop.
    std::ofstream("traj") << "not a folder";
    EXPECT_EQ(Traj_record::save_traj("t"), TrajResult::kFailed);
    // The recording has to survive the failure, because the save further down writes these same
    // points without recording again.
    EXPECT_EQ(Traj_record::size(), 3);
    ASSERT_EQ(unlink("traj"), 0);
    ASSERT_EQ(mkdir("traj", 0775), 0);
    // An existing file is replaced only by a whole new one.
    std::ofstream("traj/t") << "old";
    ASSERT_EQ(Traj_record::save_traj("t"), TrajResult::kOk);
    // The header and two of the three points, with nothing left of the old text.
    EXPECT_EQ(lines_of(read_text("traj/t")).size(), 3u);
}

// Files the loader refuses whole: the queue is left empty and the status is 3.
TEST_F(TrajRecordTest, UnusableFilesAreRefusedWhole)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // 78751 points are one more than the queue takes; a file of 78750 loads in
    // FullLoadedQueueIsNoRecordingFault.
    std::string too_long = "# frequency=250\n";
    for (int i = 0; i < 78751; ++i)
        too_long += "0.1,0,0,0,0,0,0,\n";
    // The limit applies after resampling. 400 points at 1 Hz are 399 segments of 250 cycles, which
    // makes 99751 points from a short file.
    std::string resampled_too_long = "# frequency=1\n";
    for (int i = 0; i < 400; ++i)
        resampled_too_long += "0.1,0,0,0,0,0,0,\n";
    std::mt19937 gen(42);  // fixed: the same 100 kB every run
    std::string random(100000, '\0');
    for (char& ch : random)
        ch = static_cast<char>(gen() & 0xFF);
    // The frequency cases cover a value that is not a number, zero, plain text, and finite rates
    // that are too low (0.5) or too high (20000). Each is followed by a valid point, so only the
    // header can be the reason for the refusal.
    const Case cases[] = {
        {"f_nan", "# frequency=nan\n0,0,0,0,0,0,0,\n"},
        {"f_zero", "# frequency=0\n0,0,0,0,0,0,0,\n"},
        {"f_half", "# frequency=0.5\n0,0,0,0,0,0,0,\n"},
        {"f_high", "# frequency=20000\n0,0,0,0,0,0,0,\n"},
        {"f_word", "# frequency=fast\n0,0,0,0,0,0,0,\n"},
        {"too_long", too_long},
        {"resampled_too_long", resampled_too_long},
        // No valid point: nothing to play, not an empty success.
        {"random", random},
        {"empty", ""},
        {"header_only", "# frequency=250\n"},
        {"bad_lines_only", "# frequency=250\n0,0,0\nnan,0,0,0,0,0,0,\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(std::string("traj/") + c.name) << c.text;
        // Puts two points in the queue before each load, so that a size of 0 afterwards proves the
        // refused file cleared it.
        record({at(0), at(0.1)});
        EXPECT_EQ(load(c.name), TrajResult::kFailed) << c.name;
        EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoadFailed) << c.name;
        EXPECT_EQ(Traj_record::size(), 0) << c.name;
    }
    // nan and inf values reject their lines; an over-long line is skipped.
    std::ofstream("traj/values") << "0,0,0,0,0,0,0,\nnan,0,0,0,0,0,0,\n0,inf,0,0,0,0,0,\n"
                                 << std::string(5000, '1') << "\n0.1,0,0,0,0,0,0,\n";
    // Two valid lines are enough for kOk, even without a header, while the rejected ones still
    // turn the status into kLoadFailed.
    EXPECT_EQ(load("values"), TrajResult::kOk);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoadFailed);
    EXPECT_EQ(Traj_record::size(), 2);
}

// A kill during a save leaves its ".NAME.saving" behind; the next start
// removes those of ours and nothing else.
TEST_F(TrajRecordTest, StartRemovesStaleSaveTemporaries)
{
    for (const char* name : {"traj/.a.saving", "traj/.run_2.traj.saving"})
        std::ofstream(name) << "0,0,0,0,0,0,0,\n";
    // Each name misses the ".NAME.saving" pattern in one way: no leading dot and ending, no room
    // for a name, an empty name, something after the ending, or a blank that a trajectory name may
    // not contain. The last file is not in the folder at all.
    const char* kept[] = {"traj/a", "traj/.saving", "traj/..saving", "traj/.a.saving.old", "traj/.a b.saving",
                          "outside"};
    for (const char* name : kept)
        std::ofstream(name) << "keep";
    ASSERT_EQ(symlink("../outside", "traj/.link.saving"), 0);
    // Shutting down and initialising again plays the part of a restart; the stale files are
    // removed during init.
    Traj_record::shutdown();
    testing::internal::CaptureStdout();
    ASSERT_EQ(Traj_record::init(&scratch_.que), TrajResult::kOk);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(access("traj/.a.saving", F_OK), 0);
    EXPECT_NE(access("traj/.run_2.traj.saving", F_OK), 0);
    EXPECT_NE(out.find("removed stale temporary traj/.a.saving"), std::string::npos) << out;
    for (const char* name : kept)
        EXPECT_EQ(read_text(name), "keep") << name;
    struct stat st;
    EXPECT_EQ(lstat("traj/.link.saving", &st), 0) << "a link is not a temporary of ours";
}

// A file of exactly the queue's size loads, and the motor loop's recording
// step does not call the full queue a fault.
TEST_F(TrajRecordTest, FullLoadedQueueIsNoRecordingFault)
{
    {
        std::ofstream f("traj/full");
        f << "# frequency=250\n";
        // The small values are printed with an exponent, such as 1e-05, so the loader has to read
        // that form as well as plain decimals.
        for (int i = 0; i < 78750; ++i)
            f << 1e-5 * i << ",0,0,0,0,0,0,\n";
    }
    ASSERT_EQ(load("full"), TrajResult::kOk);
    EXPECT_EQ(Traj_record::get_rw_status(), TrajRwStatus::kLoaded);
    EXPECT_EQ(Traj_record::size(), 78750);
    // start_record was not called, so record_point has nothing to do and must return kOk without
    // taking the full queue for an overflow.
    const double q[7] = {};
    EXPECT_EQ(Traj_record::record_point(q), TrajResult::kOk);
}

TEST_F(TrajRecordTest, RecordingStopsWhenTheQueueFills)
{
    // A queue of five places makes the limit quick to reach. The recorder has to be shut down
    // before it can be given another queue.
    TrajRing small(5);
    Traj_record::shutdown();
    ASSERT_EQ(Traj_record::init(&small), TrajResult::kOk);
    Traj_record::start_record();
    const double q[7] = {0.1};
    // Four points go in normally. The failure comes with the point that takes the last place, not
    // with the first one that no longer fits, and it ends the recording by itself.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Traj_record::record_point(q), TrajResult::kOk);
    EXPECT_EQ(Traj_record::record_point(q), TrajResult::kFailed) << "the fifth point fills the queue: the motor loop raises error 34";
    EXPECT_EQ(Traj_record::is_recording(), 0);
    EXPECT_EQ(Traj_record::record_point(q), TrajResult::kOk) << "once, not every cycle after";
    // The small queue is destroyed when this test returns, so the recorder must be back on the
    // fixture's queue before that.
    Traj_record::shutdown();
    ASSERT_EQ(Traj_record::init(&scratch_.que), TrajResult::kOk);
}

TEST_F(TrajRecordTest, NoRecordingInPlaybackMode)
{
    ry_state_block().runing_mode.store(MODE_TRAJ_PLAYBACK);
    // start_record reports nothing here, so the refusal shows only in is_recording.
    Traj_record::start_record();
    EXPECT_EQ(Traj_record::is_recording(), 0);
    ry_state_block().runing_mode.store(MODE_POSITION);
    Traj_record::start_record();
    EXPECT_EQ(Traj_record::is_recording(), 1);
}

TEST_F(TrajRecordTest, StatusReadOnceThenIdleOrLoadingWhileALoadIsQueued)
{
    std::ofstream("traj/ok") << "0,0,0,0,0,0,0,\n";
    ASSERT_EQ(load("ok"), TrajResult::kOk);
    // Raises the pending count by hand, as if another load were waiting. The finished result is
    // still delivered first, and only then does the status read as loading.
    add_traj_load_pending(+1);
    EXPECT_EQ(status_twice(), std::make_pair(TrajRwStatus::kLoaded, TrajRwStatus::kLoading));
    // The count is not tied to this test. Left at 1, it would make the next idle status read as
    // loading.
    clear_traj_load_pending();
}

// The motor loop's playback step at 1x, 2x and 4x: every f-th point, and the
// last points of the trajectory even when fewer than f remain.
TEST_F(TrajRecordTest, LastPassSendsTheLastPointsAtEverySpeed)
{
    struct Case {
        uint32_t factor;
        std::vector<double> sent;
    };
    // At factor f the points with index f-1, 2f-1 and so on are sent. At 4x these are 3 and 7;
    // only points 8 and 9 remain, fewer than four, so the last of them is sent and the motion ends
    // at its true end.
    const Case cases[] = {
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {2, {1, 3, 5, 7, 9}},
        {4, {3, 7, 9}},
        {3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // any other factor plays at 1x
    };
    for (const Case& c : cases) {
        std::vector<TrajPoint> pts;
        for (int i = 0; i < 10; ++i)
            pts.push_back(at(i));
        record(pts);
        // With 0 as the first argument there is only the pass that consumes the queue, which is
        // why the size is 0 afterwards and the next case starts from an empty one.
        Traj_record::set_playback(0, c.factor);
        std::vector<double> sent;
        double q[7];
        while (Traj_record::play_next(q) == TrajResult::kOk)
            sent.push_back(q[0]);
        EXPECT_EQ(sent, c.sent) << c.factor << "x";
        EXPECT_EQ(Traj_record::size(), 0);
    }
}

// Passes by index then the last pass that consumes the queue.
TEST_F(TrajRecordTest, PassesByIndexThenTheConsumingPass)
{
    record({at(0), at(1), at(2), at(3), at(4)});
    // A first argument of 2 gives two passes that leave the queue alone and then the consuming
    // one, three in all. At 2x each pass sends 1 and 3, then the remaining 4.
    Traj_record::set_playback(2, 2);
    std::vector<double> sent;
    double q[7];
    while (Traj_record::play_next(q) == TrajResult::kOk)
        sent.push_back(q[0]);
    EXPECT_EQ(sent, (std::vector<double>{1, 3, 4, 1, 3, 4, 1, 3, 4}));
}

TEST_F(TrajRecordTest, SpeedCheckOfTheLoadedTrajectory)
{
    const std::string path = "traj/jump";
    // The file has no header, and its points are taken as 4 ms apart. The first steps are 0.25
    // rad/s; the last one, 0.498 rad in one cycle, is 124.5 rad/s.
    std::ofstream(path) << "0,0,0,0,0,0,0,\n0.001,0,0,0,0,0,0,\n0.002,0,0,0,0,0,0,\n0.5,0,0,0,0,0,0,\n";
    ASSERT_EQ(load("jump"), TrajResult::kOk);
    int joint = 0;
    double speed = 0;
    // The first argument is the distance between the compared points, so 0 is refused before any
    // speed is worked out.
    EXPECT_EQ(Traj_record::valid_check_loaded_traj(0, &joint, &speed), TrajCheckResult::kBadStep);
    EXPECT_EQ(Traj_record::valid_check_loaded_traj(1, &joint, &speed), TrajCheckResult::kSpeedLimit1);
    // Joints are reported counting from 1: the jump is in joint[0] and comes back as 1.
    EXPECT_EQ(joint, 1);
    EXPECT_NEAR(speed, (0.5 - 0.002) * 250.0, 1e-9);
    std::ofstream("traj/smooth") << "0,0,0,0,0,0,0,\n0.001,0,0,0,0,0,0,\n0.002,0,0,0,0,0,0,\n";
    ASSERT_EQ(load("smooth"), TrajResult::kOk);
    EXPECT_EQ(Traj_record::valid_check_loaded_traj(2, &joint, &speed), TrajCheckResult::kPassed);
    // The check works on what is in the queue, so after a flush it answers kNotLoaded and does not
    // pass an empty trajectory.
    ASSERT_EQ(Traj_record::flush(), TrajResult::kOk);
    EXPECT_EQ(Traj_record::valid_check_loaded_traj(1, &joint, &speed), TrajCheckResult::kNotLoaded) << "nothing loaded";
}

}  // namespace
