#include "model/dh_chain.h"

#include <cmath>

void dh_chain_init(DhChain* chain, int n, const DhTable& dh)
{
    chain->n = n;
    for (int i = 0; i < kMaxJoints; ++i) {
        const bool used = i < n;
        chain->offset[i] = used ? dh.row[i][0] : 0.0;
        chain->d[i] = used ? dh.row[i][1] : 0.0;
        chain->ca[i] = used ? std::cos(dh.row[i][2]) : 1.0;
        chain->sa[i] = used ? std::sin(dh.row[i][2]) : 0.0;
        chain->a[i] = used ? dh.row[i][3] : 0.0;
    }
}

// C (3x4 part) = P * A_i, with A_i written out so that only its non-trivial
// entries are multiplied. P may be the identity frame.
static inline void mul_link(const double P[16], const DhChain& c, int i, double ct, double st,
                            double C[16])
{
    // Rows of A_i: (ct, -st, 0, a), (st ca, ct ca, -sa, -d sa), (st sa, ct sa, ca, d ca).
    const double ca = c.ca[i], sa = c.sa[i], a = c.a[i], d = c.d[i];
    const double a10 = st * ca, a11 = ct * ca, a20 = st * sa, a21 = ct * sa;
    for (int r = 0; r < 3; ++r) {
        const double p0 = P[4 * r], p1 = P[4 * r + 1], p2 = P[4 * r + 2], p3 = P[4 * r + 3];
        C[4 * r + 0] = p0 * ct + p1 * a10 + p2 * a20;
        C[4 * r + 1] = -p0 * st + p1 * a11 + p2 * a21;
        C[4 * r + 2] = -p1 * sa + p2 * ca;
        C[4 * r + 3] = p0 * a + (p2 * ca - p1 * sa) * d + p3;
    }
    C[12] = 0.0;
    C[13] = 0.0;
    C[14] = 0.0;
    C[15] = 1.0;
}

// Sine and cosine of one angle in one call (glibc computes both together).
static inline void sin_cos(double th, double* s, double* c)
{
    ::sincos(th, s, c);
}

static const double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void dh_chain_prefix(const DhChain& chain, const double* q, double T[][16])
{
    const double* prev = kIdentity;
    for (int i = 0; i < chain.n; ++i) {
        double st, ct;
        sin_cos(q[i] + chain.offset[i], &st, &ct);
        mul_link(prev, chain, i, ct, st, T[i]);
        prev = T[i];
    }
}

void dh_chain_fk(const DhChain& chain, const double* q, double T[16])
{
    double buf[2][16];
    const double* prev = kIdentity;
    for (int i = 0; i < chain.n; ++i) {
        double st, ct;
        sin_cos(q[i] + chain.offset[i], &st, &ct);
        double* out = (i == chain.n - 1) ? T : buf[i & 1];
        mul_link(prev, chain, i, ct, st, out);
        prev = out;
    }
}

void dh_chain_jacobian(const DhChain& chain, const double* q, double* J)
{
    double T[kMaxJoints][16];
    dh_chain_prefix(chain, q, T);
    const int n = chain.n;
    const double* E = T[n - 1];
    for (int i = 0; i < n; ++i) {
        const double* F = T[i];
        const double z0 = F[2], z1 = F[6], z2 = F[10];
        const double r0 = E[3] - F[3], r1 = E[7] - F[7], r2 = E[11] - F[11];
        J[0 * n + i] = z1 * r2 - z2 * r1;
        J[1 * n + i] = z2 * r0 - z0 * r2;
        J[2 * n + i] = z0 * r1 - z1 * r0;
        J[3 * n + i] = z0;
        J[4 * n + i] = z1;
        J[5 * n + i] = z2;
    }
}
