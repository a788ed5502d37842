#pragma once
// Built-in link dynamics of every robot type and variant (masses, centres of
// mass, inertias) and the shared block of link parameters the dynamics model
// is built from. Units: kg, m, kg·m².

// Link dynamics for up to seven links, 175 doubles in this order. Link i
// belongs to joint i; entries beyond the joint count carry no meaning.
struct LinkParams {
    double mass[7];                 // mass of link i (kg)
    double joint_trans[7][3];       // origin of frame i in frame i-1 (m)
    double CoM_trans[7][3];         // centre of mass of link i in frame i (m)
    double inertia_full[7][3][3];   // inertia of link i about its centre of mass, in frame i (kg·m², symmetric)
    double joint_rot[7][3][3];      // orientation of frame i in frame i-1 at joint angle 0 (row-major)
};
static_assert(sizeof(LinkParams) == 175 * sizeof(double), "LinkParams is 175 doubles");

// Radius (m) of the uniform cylinder by which a link without measured
// parameters is estimated (see DynParamSet::copy_to_link_params).
constexpr double kEstimateLinkRadius = 0.04;
// Segments shorter than this (m) count as a compact link around its own joint.
constexpr double kEstimateShortSegment = 0.01;

// Turns six values per link (Ixx, Ixy, Ixz, Iyy, Iyz, Izz) into the row-major
// symmetric matrix [Ixx Ixy Ixz; Ixy Iyy Iyz; Ixz Iyz Izz], for n links.
void expand_inertia(int n, const double six[][6], double out[][3][3]);

// Inertia (kg·m², about the centre) of a uniform solid cylinder of mass m,
// length len and radius r whose axis is the unit vector u.
void cylinder_inertia(double m, double len, double r, const double u[3], double out[3][3]);

// The built-in parameters of one robot type and variant.
class DynParamSet {
public:
    // Selects the table of type by selector (the HD type for types 5, 6, 7, 9
    // and 12, the hardware number for types 8 and 11, anything for type 3).
    // The set is not valid when the pair names no table.
    DynParamSet(int type, int selector);

    void clear_valid() { valid_ = false; }
    bool valid() const { return valid_; }
    int joint_count() const { return joints_; }
    // True when link i (0-based) has no measured centre of mass and inertia.
    bool estimated(int i) const { return estimated_[i]; }

    // Copies mass, centre of mass and inertia of the seven links into lp. A
    // link marked estimated gets them from lp's geometry, so lp.joint_trans
    // must already hold the kinematics' link relations: the link is taken as
    // a uniform cylinder of kEstimateLinkRadius from its joint's origin to the
    // next joint's origin (centre of mass halfway); a link whose segment is
    // shorter than kEstimateShortSegment, and the last link, as a cylinder of
    // that radius and length 2 x radius centred on its own origin along its
    // joint axis.
    void copy_to_link_params(LinkParams& lp) const;

    double mass[7] = {};              // mass of link i (kg)
    double CoM_trans[7][3] = {};      // centre of mass of link i in frame i (m)
    double inertia_full[7][3][3] = {};  // inertia of link i about its centre of mass (kg·m²)

private:
    int joints_ = 0;                  // joint count of the type (5, 6 or 7)
    bool valid_ = false;              // a table was found for the type and selector
    bool estimated_[7] = {};          // link i has no measured centre of mass and inertia
};
