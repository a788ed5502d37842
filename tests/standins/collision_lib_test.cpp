// The stand-in self-collision library, loaded the way the model loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using InitFn = int (*)(int, const char* const*, int);
using CheckFn = int (*)(const double*, const double*, double*, double);
using ToolFn = int (*)(int, int, const double*);

struct Lib {
    void* handle = nullptr;
    InitFn init = nullptr;
    CheckFn check = nullptr;
    ToolFn tool = nullptr;
    Lib()
    {
        // A private copy per instance, so each test starts from a fresh library state.
        handle = dlopen(KELO_BINARY_DIR "/standins/collision/libkelo_collision.so", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        init = reinterpret_cast<InitFn>(dlsym(handle, "kelo_self_collision_init"));
        check = reinterpret_cast<CheckFn>(dlsym(handle, "kelo_self_collision_check"));
        tool = reinterpret_cast<ToolFn>(dlsym(handle, "kelo_self_collision_set_tool"));
    }
};

// Link frames of a six-link chain: each frame turned about z by its joint angle
// (all twists 0), origins given directly in mm.
struct Frames {
    double rot[7 * 9] = {};
    double org[7 * 3] = {};
};

Frames make_frames(const std::array<double, 6>& q, const std::array<std::array<double, 3>, 6>& origins)
{
    Frames f;
    double acc = 0;
    for (int i = 0; i < 6; ++i) {
        acc += q[i];
        const double c = std::cos(acc), s = std::sin(acc);
        const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
        for (int k = 0; k < 9; ++k)
            f.rot[9 * i + k] = r[k];
        for (int k = 0; k < 3; ++k)
            f.org[3 * i + k] = origins[i][k];
    }
    return f;
}

const std::array<std::array<double, 3>, 6> kUpright = {
    {{0, 0, 150}, {0, 0, 150}, {0, 0, 450}, {0, 0, 750}, {0, 0, 850}, {0, 0, 950}}};
// The forearm folds back down so that its last capsule reaches the base column.
const std::array<std::array<double, 3>, 6> kFolded = {
    {{0, 0, 200}, {0, 0, 200}, {0, 0, 600}, {300, 0, 600}, {300, 0, 250}, {20, 0, 250}}};

TEST(CollisionStandIn, UprightArmIsClearFoldedArmCollides)
{
    Lib lib;
    ASSERT_NE(lib.check, nullptr) << dlerror();
    double d = -1;
    Frames up = make_frames({0, 0, 0, 0, 0, 0}, kUpright);
    EXPECT_EQ(lib.check(up.rot, up.org, &d, 5.0), -1) << "not initialised yet";
    const char* meshes[] = {"base.obj", "l1.obj", "l2.obj", "l3.obj", "l4.obj", "l5.obj", "l6.obj"};
    ASSERT_EQ(lib.init(6, meshes, 7), 0);
    EXPECT_EQ(lib.check(up.rot, up.org, &d, 5.0), 0);
    EXPECT_NEAR(d, 40.0, 1e-9);  // 100 mm between capsules 3 and 5, less two radii
    Frames folded = make_frames({0, 0, 0, 0, 0, 0}, kFolded);
    EXPECT_EQ(lib.check(folded.rot, folded.org, &d, 5.0), 1);
    EXPECT_LT(d, 0.0);
}

TEST(CollisionStandIn, ToolCapsuleCountsAgainstTheArm)
{
    Lib lib;
    ASSERT_EQ(lib.init(6, nullptr, 0), 0);
    // Flange at (300, 0, 250) pointing down (z axis flipped): a 300 mm tool
    // reaches below the flange; a 100 mm one stays clear of the base.
    std::array<std::array<double, 3>, 6> o = {
        {{0, 0, 200}, {0, 0, 200}, {0, 0, 600}, {400, 0, 600}, {400, 0, 400}, {400, 0, 400}}};
    Frames f = make_frames({0, 0, 0, 0, 0, 0}, o);
    double d;
    EXPECT_EQ(lib.check(f.rot, f.org, &d, 5.0), 0);
    const double tool[2] = {0.5, 0.05};  // metres
    ASSERT_EQ(lib.tool(1, 2, tool), 0);
    // The tool runs up along +z from (400,0,400) to (400,0,900), crossing the
    // upper-arm capsule (0,0,600)-(400,0,600).
    EXPECT_EQ(lib.check(f.rot, f.org, &d, 5.0), 1);
    EXPECT_EQ(lib.tool(1, 1, tool), -1);
    ASSERT_EQ(lib.tool(0, 0, nullptr), 0);
    EXPECT_EQ(lib.check(f.rot, f.org, &d, 5.0), 0);
}

TEST(CollisionStandIn, ForcedCollisionInsideJointBox)
{
    setenv("KELO_COLLISION_FORCE", "0.2:0.4,:,-1:1", 1);
    Lib lib;
    ASSERT_EQ(lib.init(6, nullptr, 0), 0);
    unsetenv("KELO_COLLISION_FORCE");
    double d;
    Frames inside = make_frames({0.3, 1.0, 0.5, 0, 0, 0}, kUpright);
    EXPECT_EQ(lib.check(inside.rot, inside.org, &d, 5.0), 1);
    // The distance stays the geometric one: the same as without the box.
    const double forced = d;
    EXPECT_GT(forced, 5.0);
    Frames outside = make_frames({0.5, 1.0, 0.5, 0, 0, 0}, kUpright);
    EXPECT_EQ(lib.check(outside.rot, outside.org, &d, 5.0), 0);
    EXPECT_DOUBLE_EQ(d, forced) << "same link geometry, only the joint-1 angle differs";
}

TEST(CollisionStandIn, ConcurrentChecksAgreeWithSerialOnes)
{
    Lib lib;
    ASSERT_EQ(lib.init(6, nullptr, 0), 0);
    std::vector<Frames> poses;
    std::vector<int> serial;
    for (int k = 0; k < 64; ++k) {
        std::array<std::array<double, 3>, 6> o = kFolded;
        o[5][0] = 20.0 + 5.0 * k;  // slides the last origin away from the column
        poses.push_back(make_frames({0.01 * k, 0, 0, 0, 0, 0}, o));
        double d;
        serial.push_back(lib.check(poses.back().rot, poses.back().org, &d, 5.0));
    }
    EXPECT_NE(std::count(serial.begin(), serial.end(), 1), 0);
    EXPECT_NE(std::count(serial.begin(), serial.end(), 0), 0);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int rep = 0; rep < 200; ++rep)
                for (size_t k = 0; k < poses.size(); ++k) {
                    double d;
                    if (lib.check(poses[k].rot, poses[k].org, &d, 5.0) != serial[k])
                        mismatches++;
                }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
