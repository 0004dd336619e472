// The generator module checked against std::mt19937, which yields the same
// 32-bit sequence as GSL's MT19937 for the same seed.  GSL starts a new
// generator as if seeded with 4357, and its uniform draw is the 32-bit output
// divided by 2^32.
#include <cstdint>
#include <ctime>
#include <random>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "mytools.h"

namespace {

constexpr unsigned long gsl_default_seed = 4357;

bool refuse_alloc = false;
const gsl_rng *last_freed = nullptr;

// Read before main: the handle must start out null.
gsl_rng *const handle_at_start = _gsl_rng;

template <typename Fn> Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

double first_uniform_after_seed(unsigned long seed)
{
    std::mt19937 oracle(static_cast<std::mt19937::result_type>(seed));
    return static_cast<double>(oracle()) / 4294967296.0;
}

// Calls get_random_number within one calendar second and returns that second
// with the value; retries when a second boundary falls inside the call.
std::pair<std::time_t, double> timed_draw()
{
    for (;;) {
        const std::time_t before = std::time(nullptr);
        const double value = get_random_number();
        if (std::time(nullptr) == before)
            return {before, value};
    }
}

} // namespace

// Seams over GSL in this test binary: creation can be told to fail, and the
// generator handed to release is recorded.  Both forward to GSL otherwise.
extern "C" gsl_rng *gsl_rng_alloc(const gsl_rng_type *type)
{
    using alloc_fn = gsl_rng *(*)(const gsl_rng_type *);
    static const auto real = next_symbol<alloc_fn>("gsl_rng_alloc");
    return refuse_alloc ? nullptr : real(type);
}

extern "C" void gsl_rng_free(gsl_rng *r)
{
    using free_fn = void (*)(gsl_rng *);
    static const auto real = next_symbol<free_fn>("gsl_rng_free");
    last_freed = r;
    real(r);
}

TEST(RandomService, HandleIsNullBeforeInit)
{
    EXPECT_EQ(handle_at_start, nullptr);
}

class Generator : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(init_mytool(), 0); }
    void TearDown() override { finalize_mytool(); }
};

TEST_F(Generator, StartsAsMt19937WithGslDefaultSeed)
{
    ASSERT_NE(_gsl_rng, nullptr);
    EXPECT_STREQ(gsl_rng_name(_gsl_rng), "mt19937");
    std::mt19937 oracle(gsl_default_seed);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gsl_rng_get(_gsl_rng), oracle()) << "output " << i;
}

TEST_F(Generator, DrawIsFirstUniformAfterSeedingWithTheTime)
{
    for (int i = 0; i < 5; ++i)
        gsl_rng_get(_gsl_rng); // earlier use must not matter: each draw reseeds
    const auto [second, value] = timed_draw();
    EXPECT_EQ(value, first_uniform_after_seed(static_cast<unsigned long>(second)));
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
}

TEST_F(Generator, DrawsWithinOneSecondAreEqual)
{
    for (;;) {
        const std::time_t before = std::time(nullptr);
        const double first = get_random_number();
        const double second = get_random_number();
        if (std::time(nullptr) != before)
            continue;
        EXPECT_EQ(first, second);
        return;
    }
}

TEST(RandomService, FinalizeReleasesTheGeneratorAndKeepsTheHandle)
{
    ASSERT_EQ(init_mytool(), 0);
    gsl_rng *const created = _gsl_rng;
    finalize_mytool();
    EXPECT_EQ(last_freed, created);
    EXPECT_EQ(_gsl_rng, created);
}

TEST(RandomService, FailedCreationReturnsOneAndNullsTheHandle)
{
    ASSERT_EQ(init_mytool(), 0);
    gsl_rng *const earlier = _gsl_rng;
    refuse_alloc = true;
    const int result = init_mytool();
    refuse_alloc = false;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(_gsl_rng, nullptr);
    gsl_rng_free(earlier);
}
