// SPDX-License-Identifier: GPL-3.0-or-later
// get_random_number against the same work done directly: GSL's seed-and-draw,
// and std::mt19937 seeded and drawn once.  Each iteration reads the clock,
// seeds a generator and draws one number.
#include <ctime>
#include <random>

#include <benchmark/benchmark.h>

#include "mytools.h"

namespace {

unsigned long clock_seed()
{
    return static_cast<unsigned long>(std::time(nullptr));
}

void get_random_number_call(benchmark::State &state)
{
    if (init_mytool() != 0) {
        state.SkipWithError("no generator");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(get_random_number());
    finalize_mytool();
}

// cppcheck-suppress constParameterCallback ; the benchmark library passes a mutable State
void gsl_seed_and_draw(benchmark::State &state)
{
    gsl_rng *r = gsl_rng_alloc(gsl_rng_mt19937);
    for (auto _ : state) {
        gsl_rng_set(r, clock_seed());
        benchmark::DoNotOptimize(gsl_rng_uniform(r));
    }
    gsl_rng_free(r);
}

// cppcheck-suppress constParameterCallback ; the benchmark library passes a mutable State
void std_mt19937_seed_and_draw(benchmark::State &state)
{
    std::mt19937 generator;
    for (auto _ : state) {
        generator.seed(static_cast<std::mt19937::result_type>(clock_seed()));
        benchmark::DoNotOptimize(static_cast<double>(generator()) / 4294967296.0);
    }
}

} // namespace

BENCHMARK(get_random_number_call);
BENCHMARK(gsl_seed_and_draw);
BENCHMARK(std_mt19937_seed_and_draw);
