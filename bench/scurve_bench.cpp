// Cost of computing one S-curve profile (once per plan, task thread) and of
// sampling a plan (once per control cycle, step thread).
#include <benchmark/benchmark.h>

#include "plan_velocity/plan.h"
#include "plan_velocity/scurve_math.h"

namespace {

curve_conditiont_t cond(double len, double v_s, double v_max, double v_e) {
    curve_conditiont_t c{};
    c.len = len;
    c.velo[0] = v_s;
    c.velo[1] = v_max;
    c.velo[2] = v_e;
    c.acc[1] = 2000.0;
    c.jerk = 10000.0;
    return c;
}

// 100 mm line at 100 mm/s: every segment present.
void BM_ProfileRestToRest(benchmark::State& state) {
    for (auto _ : state) {
        ScurveProfile p{};
        benchmark::DoNotOptimize(scurve_rest_to_rest(&p, 100.0, 100.0, 10000.0, 2000.0));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProfileRestToRest);

// 5 mm at 500 mm/s: the cruise speed does not fit, short profile.
void BM_ProfileShort(benchmark::State& state) {
    for (auto _ : state) {
        ScurveProfile p{};
        benchmark::DoNotOptimize(scurve_rest_to_rest(&p, 5.0, 500.0, 10000.0, 2000.0));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProfileShort);

// A blend segment from 50 mm/s ending at 100 mm/s, one that ends inside its
// acceleration (cubic time solve), and a stop from speed.
void BM_ProfileToCruise(benchmark::State& state) {
    for (auto _ : state) {
        curve_conditiont_t c = cond(100.0, 50.0, 100.0, 100.0);
        ScurveProfile p{};
        benchmark::DoNotOptimize(scurve_to_cruise(&c, &p));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProfileToCruise);

void BM_ProfileToCruiseEndsInPhase(benchmark::State& state) {
    for (auto _ : state) {
        curve_conditiont_t c = cond(5.0, 0.0, 100.0, 100.0);
        ScurveProfile p{};
        benchmark::DoNotOptimize(scurve_to_cruise(&c, &p));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProfileToCruiseEndsInPhase);

void BM_ProfileToStop(benchmark::State& state) {
    for (auto _ : state) {
        curve_conditiont_t c = cond(100.0, 50.0, 100.0, 0.0);
        ScurveProfile p{};
        benchmark::DoNotOptimize(Scurve::cal_endzero(&c, &p));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProfileToStop);

// The plan-level entry for a line with both a translation and a rotation.
void BM_PlanScurveLine(benchmark::State& state) {
    for (auto _ : state) {
        plan_t pl{};
        pl.mvtype = MOVE_LINE;
        curve_conditiont_t ct = cond(100.0, 0.0, 100.0, 0.0);
        curve_conditiont_t cr = cond(0.5, 0.0, 0.6, 0.0);
        benchmark::DoNotOptimize(plan_scurve(&pl, &ct, &cr, 250.0));
        benchmark::DoNotOptimize(pl);
    }
}
BENCHMARK(BM_PlanScurveLine);

// One sample per iteration, cycling through the 300 cycles of the line.
void BM_PlanSample(benchmark::State& state) {
    plan_t pl{};
    pl.mvtype = MOVE_LINE;
    pl.len = 100.0;
    curve_conditiont_t ct = cond(100.0, 0.0, 100.0, 0.0);
    curve_conditiont_t cr{};
    (void)plan_scurve(&pl, &ct, &cr, 250.0);
    PlanPoint pt{};
    PlanSampler sampler{};
    pl.start_flag = 1;
    for (auto _ : state) {
        if (plan_get_nextpoint(&sampler, &pl, &pt, 0, nullptr) != SampleResult::kSampled) {
            pt = PlanPoint{};
            pl.start_flag = 1;
        }
        benchmark::DoNotOptimize(pt);
    }
}
BENCHMARK(BM_PlanSample);

}  // namespace
