/*
 * Checks byte for byte the report blocks that Rconfig packs from the stored configuration. Each
 * test sets values through the ordinary setters, or through an ini text, has a packer append its
 * block to a local buffer, and compares the result with a hand-written byte list. Floats are
 * expected with the low byte first, while the 16-bit fence limits have the high byte first. The
 * size of each expected list is asserted before the comparison, so a miscounted row is told apart
 * from a packing error.
 */
#include <vector>

#include "config_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A non-zero start shows that a packer writes at the running length and advances it, instead of
// writing from the beginning of the buffer. Only the bytes between start and the final length are
// returned, so offsets in the tests count from the block's own first byte. The buffer holds 200
// bytes, which start plus the block must not exceed.
Bytes pack(void (*packer)(uint8_t*, uint32_t*), uint32_t start = 3) {
    uint8_t buf[200] = {};
    uint32_t len = start;  // packers append at the running length
    packer(buf, &len);
    return Bytes(buf + start, buf + len);
}

class ReportTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Reduced mode is on with a linear speed of 250 and a joint speed of 1.0, so packed maxima
        // of 250 and 1.0 can't be mistaken for the nominal 500 and pi.
        init_with("[section_wr]\nreduced_on=1\nreduced_v_trs=250\nreduced_v_p2p=1.0\n");
        robot_type = 6;
    }
};

TEST_F(ReportTest, RobotInfo) {
    const Bytes want = {
        6, 6, 0xAA, 0x55, 0, 0,
        'v', '2', '.', '8', '.', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0xC0, 0xDA, 0x45, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x50, 0x43, 0x47, 0xCD, 0xCC, 0xCC, 0x3D,
        0x00, 0x00, 0x7A, 0x43,  // 7000, 1.0, 50000, 0.1, 250 (reduced maximum in force)
        0x00, 0x00, 0x48, 0x43, 0x0A, 0xD7, 0x23, 0x3C, 0x00, 0x00, 0xA0, 0x41, 0x6F, 0x12, 0x83, 0x3A,
        0x00, 0x00, 0x80, 0x3F,  // 200, 0.01, 20, 0.001, 1.0
        0x00, 0x00, 0xFA, 0x43, 0x00, 0x00, 0xF0, 0x41,  // 500, 30
    };
    ASSERT_EQ(want.size(), 84u);
    EXPECT_EQ(pack(Rconfig::pack_robot_info), want);
}

// The speed maxima of the robot-info block (linear at byte 52, joint at 72)
// follow reduced mode: outside it they are exactly 500 mm/s and pi rad/s
// whatever reduced speeds the file holds.
TEST_F(ReportTest, RobotInfoSpeedMaximaFollowReducedMode) {
    struct Row {
        const char* ini;
        uint8_t linear[4];
        uint8_t joint[4];
    } rows[] = {
        {"", {0x00, 0x00, 0xFA, 0x43}, {0xDB, 0x0F, 0x49, 0x40}},  // defaults: 500, pi
        {"[section_wr]\nreduced_on=0\nreduced_v_trs=100\nreduced_v_p2p=1\n",
         {0x00, 0x00, 0xFA, 0x43}, {0xDB, 0x0F, 0x49, 0x40}},
        {"[section_wr]\nreduced_on=1\nreduced_v_trs=100\nreduced_v_p2p=1\n",
         {0x00, 0x00, 0xC8, 0x42}, {0x00, 0x00, 0x80, 0x3F}},  // 100, 1
        {"[section_wr]\nreduced_on=1\n", {0x00, 0x00, 0xFA, 0x43}, {0xDB, 0x0F, 0x49, 0x40}},
    };
    // Every row initialises again, so no speed carries over from the row before. The last row
    // switches reduced mode on without giving speeds and still expects 500 and pi, because the
    // default reduced speeds equal the nominal ones.
    for (const Row& r : rows) {
        init_with(r.ini);
        const Bytes b = pack(Rconfig::pack_robot_info);
        ASSERT_EQ(b.size(), 84u);
        EXPECT_EQ(Bytes(b.begin() + 52, b.begin() + 56), Bytes(r.linear, r.linear + 4)) << r.ini;
        EXPECT_EQ(Bytes(b.begin() + 72, b.begin() + 76), Bytes(r.joint, r.joint + 4)) << r.ini;
    }
}

TEST_F(ReportTest, OffsetsAndLoad) {
    const double tcp[6] = {1, 2, 3, 0.1, 0.2, 0.3};
    EXPECT_EQ(Rconfig::set_tcp_offset(tcp), ConfigResult::kOk);
    const double com[3] = {10, 20, 30};
    EXPECT_EQ(Rconfig::set_load(1.5, com), ConfigResult::kOk);
    const double g[3] = {0, 0, -2};
    EXPECT_EQ(Rconfig::set_gravity_direction(g), ConfigResult::kOk);
    Rconfig::set_collis_sens(4);
    // Only the low byte reaches the block: 0x102 is expected as 2.
    Rconfig::set_teach_sens(0x102);
    const Bytes want = {
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,
        0xCD, 0xCC, 0xCC, 0x3D, 0xCD, 0xCC, 0x4C, 0x3E, 0x9A, 0x99, 0x99, 0x3E,
        0x00, 0x00, 0xC0, 0x3F,
        0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00, 0xF0, 0x41,
        4, 2,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF,  // gravity clamped to -1
    };
    ASSERT_EQ(want.size(), 54u);
    EXPECT_EQ(pack(Rconfig::pack_offsets_load), want);
}

TEST_F(ReportTest, ReducedState) {
    // Each limit is packed as the low 16 bits of its value: 9999 becomes 27 0F, -2 becomes FF FE,
    // and 0x12345 loses its upper part and becomes 23 45.
    const int32_t xyz[6] = {9999, -9999, 1, -1, 0x12345, -2};
    EXPECT_EQ(Rconfig::set_xyz_limit(xyz), ConfigResult::kOk);
    state_stubs().get_joint_range = [](double lo[7], double hi[7]) {
        for (int i = 0; i < 6; ++i) {
            lo[i] = -(i + 1);
            hi[i] = i + 1;
        }
    };
    // The request of -9 to 9 is wider than the model range on every joint, so the packed pairs are
    // the model's own: -1 and 1 for the first joint, up to -6 and 6 for the sixth.
    double lo[6] = {-9, -9, -9, -9, -9, -9};
    double hi[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(Rconfig::set_reduced_joint_range(lo, hi), ConfigResult::kOk);
    Rconfig::set_fense_on(1);
    Rconfig::set_collision_reb_on(0);
    EXPECT_EQ(Rconfig::set_reduced_vel_trs(250), ConfigResult::kOk);
    const Bytes want = {
        1,
        0x27, 0x0F, 0xD8, 0xF1, 0x00, 0x01, 0xFF, 0xFF, 0x23, 0x45, 0xFF, 0xFE,
        0x00, 0x00, 0x7A, 0x43, 0x00, 0x00, 0x80, 0x3F,  // 250, 1.0
        0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x40,
        0x00, 0x00, 0x40, 0xC0, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0xC0, 0x00, 0x00, 0x80, 0x40,
        0x00, 0x00, 0xA0, 0xC0, 0x00, 0x00, 0xA0, 0x40, 0x00, 0x00, 0xC0, 0xC0, 0x00, 0x00, 0xC0, 0x40,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // the seventh pair of a six-axis arm
        1, 0,
    };
    ASSERT_EQ(want.size(), 79u);
    EXPECT_EQ(pack(Rconfig::pack_reduced_state), want);
}

TEST_F(ReportTest, SafetyConfig) {
    const double world[6] = {100, 0, 0, 0, 0, 1.5};
    EXPECT_EQ(Rconfig::set_world_offset(world), ConfigResult::kOk);
    Rconfig::set_stop_cio_reset(1);
    // As with the sensitivities, 0x101 is reduced to its low byte, 1.
    Rconfig::set_stop_tio_reset(0x101);
    ry_state_block().simulation.store(1);
    Rconfig::set_self_collis_check(0);
    // Two parameters are given but six are packed: 50 and 60, then four zero floats, which keeps
    // the block at 53 bytes.
    const double params[2] = {50, 60};
    EXPECT_EQ(Rconfig::set_collis_tool(2, 2, params), ConfigResult::kOk);
    const Bytes want = {
        0x00, 0x00, 0xC8, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xC0, 0x3F,
        1, 1, 1, 0, 2,
        0x00, 0x00, 0x48, 0x42, 0x00, 0x00, 0x70, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    ASSERT_EQ(want.size(), 53u);
    EXPECT_EQ(pack(Rconfig::pack_safety_config), want);
}

}  // namespace
