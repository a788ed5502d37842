// Cost of the frame and rotation operations of the per-cycle loops and of the
// 6x6 LU inverse of impedance control and the Jacobian steps.
#include <benchmark/benchmark.h>

#include "maths/linear_solvers.h"
#include "maths/matrix_lib.h"
#include "maths/pose_geometry.h"

namespace {

// Only the first and fourth pose components depend on a: 0.1 gives 40 and 0.4.
void make_frame(double T[16], double a)
{
    const double pose[6] = {400.0 * a, -120.0, 300.0, 0.3 + a, -0.7, 1.1};
    pose_to_frame(pose, T);
}

void BM_FrameProduct(benchmark::State& state)
{
    double A[16], B[16], C[16];
    make_frame(A, 0.1);
    make_frame(B, 0.2);
    for (auto _ : state) {
        mat4_mul(A, B, C);
        // Nothing reads the product, so without these two barriers the compiler could drop the
        // work being timed.
        benchmark::DoNotOptimize(C);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameProduct);

void BM_FrameInverse(benchmark::State& state)
{
    double A[16], Ai[16];
    make_frame(A, 0.1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mat4_inverse(A, Ai));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameInverse);

void BM_LogRotation(benchmark::State& state)
{
    const double v[3] = {0.4, -1.2, 0.9};
    double R[9], W[9];
    // The vector's length is about 1.55, away from 0 and pi, where a rotation logarithm
    // degenerates.
    rodrigues_rotation(v, R);
    for (auto _ : state) {
        log_rotation(R, W);
        benchmark::DoNotOptimize(W);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogRotation);

void BM_MatInverse6x6(benchmark::State& state)
{
    double M[36], Mi[36];
    // Every seventh element is on the diagonal. Offsets stay within 0.5, so each diagonal entry
    // (at least 4.5) outweighs the rest of its row (at most 2.5) and the matrix is invertible;
    // M[7] is 5.1.
    for (int i = 0; i < 36; ++i) M[i] = (i % 7 == 0 ? 5.0 : 0.0) + 0.1 * ((i * 37) % 11 - 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mat_inverse(6, M, Mi));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MatInverse6x6);

}  // namespace
