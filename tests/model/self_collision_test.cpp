/*
 * Tests how the self-collision library is loaded and what its checks answer. The first tests leave
 * it out, make it writable by others or put a directory in its place, and expect calls to fail
 * rather than report a free pose. The rest build complete arms and check poses against the margin
 * self_collis_dist, which the build may change. An environment variable read during the build
 * forces hits in a band of joint 1, which gives known positives.
 */
#include "model/self_collision.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "robotics_fixture.h"

namespace {

TEST_F(ModelTest, WithoutTheLibraryEveryCheckFails)
{
    // Sets the identity without build(), because build() would install the library.
    identity(kType6);
    const double q[7] = {};
    double dist = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(collision_check(q, &dist, 6.0), -1);
    const double tool[2] = {100, 20};
    EXPECT_EQ(collision_set_tool(21, 1, 2, tool), -1);
    EXPECT_EQ(collision_init(6, nullptr, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR: ] collision_check function not loaded!\n"), std::string::npos);
    EXPECT_NE(err.find("[ERROR: ] collision_set_tool() function not loaded!\n"), std::string::npos);
    EXPECT_NE(err.find("\n[ERROR: ] dlopen failed\xEF\xBC\x9A"), std::string::npos);
}

TEST_F(ModelTest, LibraryWritableByOthersIsNotLoaded)
{
    // The first mode lets the group write and the second lets others write. Either one alone must
    // be enough for a refusal.
    for (mode_t mode : {0775, 0757}) {
        SCOPED_TRACE(mode);
        install_collision_library(mode);
        testing::internal::CaptureStdout();
        EXPECT_EQ(collision_init(6, nullptr, 0), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
        EXPECT_EQ(collision_loaded(), 0);
    }
}

TEST_F(ModelTest, LibraryPathThatIsNoRegularFileIsNotLoaded)
{
    // Creates a directory under the library's name, so the path exists but is not a regular file.
    std::filesystem::create_directories(root_ + "/usr/local/lib64/libkelo_collision.so");
    testing::internal::CaptureStdout();
    EXPECT_EQ(collision_init(6, nullptr, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
    EXPECT_EQ(collision_loaded(), 0);
}

// Ordinary working poses: the upper arm raised, the forearm forward, the
// wrist turned about, at several base angles.
std::vector<std::vector<double>> ordinary_poses(int type)
{
    std::vector<std::vector<double>> out;
    for (double j1 : {-2.0, 0.0, 1.5}) {
        for (double j2 : {-0.5, 0.0, 0.5}) {
            for (double wrist : {-1.0, 0.0, 1.0}) {
                // Gives 27 poses per type. The layouts differ: type 7 has an extra joint before
                // the elbow, type 5 lacks one wrist joint, and type 9 bends its elbow with the
                // opposite sign, +1.0 instead of -1.0.
                switch (type) {
                case 7: out.push_back({j1, j2, 0.3, 1.2, wrist, 0.8, wrist}); break;
                case 5: out.push_back({j1, j2, -1.0, 0.6, wrist, 0, 0}); break;
                case 9: out.push_back({j1, j2, 1.0, wrist, 0.6, wrist, 0}); break;
                case 11: out.push_back({j1, j2, -1.0, wrist, 0.6, wrist, 0}); break;
                default: out.push_back({j1, j2, -1.0, wrist, 0.6, wrist, 0}); break;
                }
            }
        }
    }
    return out;
}

TEST_F(ModelTest, OrdinaryPosesOfEveryTypeAreFree)
{
    for (const char* id : {kType5, kType6, kType7, kType9, kType11, kType12}) {
        SCOPED_TRACE(id);
        build(id);
        ASSERT_EQ(collision_loaded(), 1);
        for (const auto& p : ordinary_poses(robot_type)) {
            double q[7] = {};
            for (size_t i = 0; i < p.size(); ++i) q[i] = p[i];
            // Starts below any valid margin, so the comparison with self_collis_dist fails if the
            // check does not write a distance.
            double dist = -1;
            EXPECT_EQ(collision_check(q, &dist, self_collis_dist), 0)
                << q[0] << " " << q[1] << " " << q[2] << " " << q[3] << " " << q[4] << " " << q[5]
                << " dist " << dist;
            EXPECT_GT(dist, self_collis_dist);
        }
    }
}

TEST_F(ModelTest, ForcedCollisionInsideTheJointBox)
{
    // Must be set before the build, which takes the value over. It is removed right after, so
    // later tests in this process build without a forced collision.
    setenv("KELO_COLLISION_FORCE", "0.5:1.0", 1);
    build(kType6);
    unsetenv("KELO_COLLISION_FORCE");
    double q[7] = {0.7, 0.0, -1.0, 0.0, 0.6, 0.0, 0};
    double dist = -1;
    EXPECT_NE(collision_check(q, &dist, self_collis_dist), 0);
    // Joint 1 moves from 0.7, inside the band 0.5 to 1.0, to 0.2 outside it. The other joints stay
    // put, so the band alone decides the result.
    q[0] = 0.2;
    EXPECT_EQ(collision_check(q, &dist, self_collis_dist), 0);
}

TEST_F(ModelTest, ConcurrentChecksAgreeWithSerialOnes)
{
    setenv("KELO_COLLISION_FORCE", "0.5:1.0", 1);
    build(kType6);
    unsetenv("KELO_COLLISION_FORCE");
    constexpr int kPoses = 200;
    std::vector<std::vector<double>> poses;
    for (int i = 0; i < kPoses; ++i) {
        const double t = i * 0.05;
        // Joint 1 swings between about -1.5 and 1.5 and so passes in and out of the forced band,
        // giving both hits and free poses.
        poses.push_back({std::sin(t) * 1.5, std::sin(1.3 * t) * 0.6, -1.0 + 0.5 * std::cos(t), std::cos(0.7 * t),
                         0.6 + 0.3 * std::sin(0.4 * t), std::sin(2.1 * t), 0});
    }
    std::vector<int> serial(kPoses);
    std::vector<double> serial_dist(kPoses);
    for (int i = 0; i < kPoses; ++i) serial[i] = collision_check(poses[i].data(), &serial_dist[i], self_collis_dist);
    int hits = 0;
    for (int r : serial) hits += r != 0;
    ASSERT_GT(hits, 0);  // the forced box is crossed
    // Both outcomes must occur, otherwise the threads could agree without showing anything.
    ASSERT_LT(hits, kPoses);

    // One counter per thread: each writes to its own element, so no lock is needed, and the totals
    // are read after the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread index is captured by value because the loop goes on changing t. Everything
        // else is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (int i = 0; i < kPoses; ++i) {
                    // The threads start at poses 0, 37, 74 and 111, so at any moment they tend to
                    // check different poses, and state shared between calls would show up as a
                    // mismatch.
                    const int k = (i + 37 * t) % kPoses;
                    double d = 0;
                    const int r = collision_check(poses[k].data(), &d, self_collis_dist);
                    // The distance is compared exactly: the same pose must give the same bits
                    // whether or not other checks run alongside.
                    if (r != serial[k] || d != serial_dist[k]) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
