#pragma once
// The first n rows of a modified-DH table as a KDL chain of one segment per
// joint, as the library is meant to be used: segment i turns about the z axis
// of joint frame i and its tip carries the row's theta offset and d and the next
// row's twist and length. The first row's twist and length place the first
// joint's axis (a joint with its own origin and axis), so the chain has no
// fixed segment that every solver would walk through for nothing.
inline KDL::Chain dh_to_kdl_chain(const DhTable& dh, int n)
{
    KDL::Chain chain;
    KDL::Frame base(KDL::Rotation::RotX(dh.row[0][2]), KDL::Vector(dh.row[0][3], 0, 0));
    for (int i = 0; i < n; ++i) {
        KDL::Frame tip = base * KDL::Frame(KDL::Rotation::RotZ(dh.row[i][0]), KDL::Vector(0, 0, dh.row[i][1]));
        if (i + 1 < n)
            tip = tip * KDL::Frame(KDL::Rotation::RotX(dh.row[i + 1][2]), KDL::Vector(dh.row[i + 1][3], 0, 0));
        chain.addSegment(KDL::Segment(KDL::Joint(base.p, base.M.UnitZ(), KDL::Joint::RotAxis), tip));
        base = KDL::Frame::Identity();
    }
    return chain;
}

inline void kdl_frame_to_array(const KDL::Frame& f, double T[16])
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) T[4 * r + c] = f.M(r, c);
        T[4 * r + 3] = f.p(r);
    }
    T[12] = T[13] = T[14] = 0.0;
    T[15] = 1.0;
}
