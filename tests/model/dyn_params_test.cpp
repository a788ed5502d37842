// Built-in dynamics parameter sets and the estimate rule of the sets without
// measured inertias.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dyn_chain_fixture.h"
#include "model/dyn_params.h"

TEST(DynParams, SetSelection)
{
    struct Case {
        int type, selector;
        bool valid;
        int joints;
        double first_mass;
    } cases[] = {
        {6, 4, false, 6, 0},     {9, 4, true, 6, 1.411},   {8, 8200, false, 6, 0}, {8, 8350, true, 6, 2.3814},
        {3, 99, true, 7, 1.77},  {3, 1, true, 7, 1.77},    {5, 11, true, 5, 2.3849}, {7, 3, true, 7, 2.507},
        {11, 8480, true, 6, 2.28}, {11, 8350, false, 6, 0}, {12, 11, true, 6, 4.807}, {12, 4, false, 6, 0},
        {4, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        const DynParamSet s(c.type, c.selector);
        EXPECT_EQ(s.valid(), c.valid) << c.type << "/" << c.selector;
        EXPECT_EQ(s.joint_count(), c.joints) << c.type;
        EXPECT_EQ(s.mass[0], c.first_mass) << c.type << "/" << c.selector;
    }
    DynParamSet s(6, 1);
    s.clear_valid();
    EXPECT_FALSE(s.valid());
}

TEST(DynParams, ExpandInertia)
{
    const double six[1][6] = {{1, 2, 3, 4, 5, 6}};
    double out[1][3][3];
    expand_inertia(1, six, out);
    const double expect[9] = {1, 2, 3, 2, 4, 5, 3, 5, 6};
    EXPECT_EQ(std::memcmp(out[0], expect, sizeof(expect)), 0);
}

TEST(DynParams, MeasuredTableCopiedAsIs)
{
    const DynParamSet s(6, 1);
    LinkParams lp = {};
    s.copy_to_link_params(lp);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(s.estimated(i));
    EXPECT_EQ(lp.mass[1], 2.011);
    EXPECT_EQ(lp.CoM_trans[1][1], -0.22088);
    EXPECT_EQ(lp.inertia_full[2][0][1], 0.0015);
    EXPECT_EQ(lp.inertia_full[2][1][0], 0.0015);
    EXPECT_EQ(lp.inertia_full[5][2][2], 0.000132);
    EXPECT_EQ(lp.mass[6], 0.0);
}

TEST(DynParams, EstimatedLinksFollowTheCylinderRule)
{
    // Type 6, HD type 2: masses given, the wrist link measured, the rest estimated
    // from the geometry already in the block.
    const LinkParams lp = dynfix::type6_link_params(2);
    const DynParamSet s(6, 2);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.estimated(i)) << i;
    EXPECT_FALSE(s.estimated(5));
    EXPECT_EQ(lp.mass[5], 0.17);
    EXPECT_EQ(lp.CoM_trans[5][2], -0.01098);
    // Link 3 runs from joint 3 to joint 4: centre halfway.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(lp.CoM_trans[2][k], lp.joint_trans[3][k] / 2.0, 1e-15);
    // Link 4 (wrist joints meeting in one point): compact, centred on its joint.
    EXPECT_EQ(lp.CoM_trans[3][0], 0.0);
    const double r = kEstimateLinkRadius, m4 = 1.36;
    EXPECT_NEAR(lp.inertia_full[3][2][2], m4 * r * r / 2.0, 1e-15);
    EXPECT_NEAR(lp.inertia_full[3][0][0], m4 * (3 * r * r + 4 * r * r) / 12.0, 1e-15);
    // Every estimated inertia is symmetric with positive principal values.
    for (int i = 0; i < 6; ++i) {
        const auto& I = lp.inertia_full[i];
        for (int a = 0; a < 3; ++a) {
            EXPECT_GT(I[a][a], 0.0);
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(I[a][b], I[b][a], 1e-15);
        }
    }
    // HD type 3 has its own last link (0.173 kg): estimated as well.
    const DynParamSet hd3(6, 3);
    EXPECT_TRUE(hd3.estimated(5));
    EXPECT_EQ(hd3.mass[5], 0.173);
}

TEST(DynParams, CylinderInertiaAlongAnAxis)
{
    const double x[3] = {1, 0, 0};
    double I[3][3];
    cylinder_inertia(2.0, 0.3, 0.04, x, I);
    EXPECT_NEAR(I[0][0], 2.0 * 0.04 * 0.04 / 2.0, 1e-15);
    EXPECT_NEAR(I[1][1], 2.0 * (3 * 0.0016 + 0.09) / 12.0, 1e-15);
    EXPECT_NEAR(I[2][2], I[1][1], 1e-15);
    EXPECT_NEAR(I[0][1], 0.0, 1e-15);
}
