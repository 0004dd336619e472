// SPDX-License-Identifier: GPL-3.0-or-later
// The generator module checked against std::mt19937, which yields the same
// 32-bit sequence as GSL's MT19937 for the same seed.  GSL starts a new
// generator as if seeded with 4357, and its uniform draw is the 32-bit output
// divided by 2^32.  The clock the library reads is this program's own time()
// (below), which answers a chosen second while a test sets one.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <gsl/gsl_errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/own_group.h"
#include "common/signals.h"
#include "common/table_names.h"
#include "common/text_match.h"
#include "mytools.h"

namespace {

using table_rows::operator<<;

constexpr unsigned long gsl_default_seed = 4357;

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

// Arms the allocator linked into this program to refuse GSL's nth request
// for memory (0: none).
extern "C" void refuse_gsl_allocation(int nth);

namespace {
// The second that time() answers while a test sets it; -1: the real clock.
volatile std::time_t chosen_second = -1;
} // namespace

// The C library's time(), interposed: the library's call resolves to this
// program's definition.  It is defined under the header's own declaration, so
// where the C library's 64-bit time_t is an option (armhf) it takes the name
// that declaration maps time() to, the name the library calls.
extern "C" std::time_t time(std::time_t *result) noexcept
{
    std::time_t now = chosen_second;
    if (now < 0) {
        timespec clock{};
        clock_gettime(CLOCK_REALTIME, &clock);
        now = clock.tv_sec;
    }
    if (result != nullptr)
        *result = now;
    return now;
}

// Records the generator handed to release, and releases it.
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

namespace {
// get_random_number's draw while the clock reads second.
double draw_at(std::int64_t second)
{
    chosen_second = static_cast<std::time_t>(second);
    const double value = get_random_number();
    chosen_second = -1;
    return value;
}
} // namespace

// The draw at times past 2038, when a 32-bit time_t runs out, and past 2106,
// when 32 bits of seconds do.  GSL's seed is an unsigned long, which has 32
// bits on armhf and 64 on amd64 and arm64; MT19937 keeps the low 32 bits of
// a seed, so the draw for a time is the same on every architecture, and the
// draws come round again every 2^32 seconds.
TEST_F(Generator, SeedsPast2038DrawTheSameOnEveryArchitecture)
{
    constexpr std::int64_t two_to_32 = std::int64_t{1} << 32;
    const std::int64_t times[] = {std::int64_t{1} << 31, two_to_32 - 1, two_to_32 + 7,
                                  3 * two_to_32 + 12345};
    for (const std::int64_t t : times) {
        EXPECT_EQ(draw_at(t), first_uniform_after_seed(static_cast<unsigned long>(t % two_to_32)))
            << "time " << t;
    }
}

// The exception: at the seconds that are whole multiples of 2^32 the low 32
// bits are 0.  Where an unsigned long has 32 bits the seed is then 0, which
// GSL replaces with its default seed, 4357; where it has 64 the seed is not 0
// and the state starts from 0.
TEST_F(Generator, SeedsAtMultiplesOf2To32DependOnTheArchitecture)
{
    const std::int64_t t = std::int64_t{2} << 32U;
    const unsigned long seed_kept = sizeof(unsigned long) < sizeof t ? 4357 : 0;
    EXPECT_EQ(draw_at(t), first_uniform_after_seed(seed_kept));
}

TEST(RandomService, FinalizeReleasesTheGeneratorAndKeepsTheHandle)
{
    ASSERT_EQ(init_mytool(), 0);
    const gsl_rng *const created = _gsl_rng;
    finalize_mytool();
    EXPECT_EQ(last_freed, created);
    EXPECT_EQ(_gsl_rng, created);
}

namespace {

enum class Handler : std::uint8_t { gsl_default, callers_own };

// Where a refusal is reported: nowhere (none), on standard error as GSL's
// default handler writes it, or to the caller's own handler.
enum class Report : std::uint8_t { none, gsl_stderr, callers_handler };

struct CreationCase {
    const char *name;
    int refused_request; // GSL's request for memory that fails: 1 struct, 2 state
    Handler handler;
    Report report;
    int result;         // what init_mytool returns; the handle is null after a 1
    const char *reason; // GSL's reason for the refusal, "" for none
};

// Filled in by the forked child that tries the creation.
struct CreationResult {
    int result = -1;
    bool handle_null = false;
    bool handler_kept = false;
    int own_handler_calls = 0;
    int own_handler_errno = 0;
    char own_handler_reason[128] = {};
};
CreationResult *created = nullptr;

void callers_handler(const char *reason, const char * /*file*/, int /*line*/, int gsl_errno)
{
    ++created->own_handler_calls;
    created->own_handler_errno = gsl_errno;
    snprintf(created->own_handler_reason, sizeof created->own_handler_reason, "%s", reason);
}

// In the child: the case's handler, a handle that is not null, then creation
// with the allocator refusing GSL's chosen request.
[[noreturn]] void try_creation(const CreationCase &c)
{
    // GSL's default handler is the null setting.
    gsl_error_handler_t *const set = c.handler == Handler::callers_own ? callers_handler : nullptr;
    gsl_set_error_handler(set);

    static gsl_rng earlier;
    _gsl_rng = &earlier;
    refuse_gsl_allocation(c.refused_request);
    created->result = init_mytool();
    refuse_gsl_allocation(0);
    created->handle_null = _gsl_rng == nullptr;
    created->handler_kept = gsl_set_error_handler(nullptr) == set;
    _exit(0);
}

constexpr const char *no_struct = "failed to allocate space for rng struct";
constexpr const char *no_state = "failed to allocate space for rng state";

const CreationCase creation_cases[] = {
    {"created_under_gsl_default", 0, Handler::gsl_default, Report::none, 0, ""},
    {"created_under_callers_handler", 0, Handler::callers_own, Report::none, 0, ""},
    {"struct_refused_under_gsl_default", 1, Handler::gsl_default, Report::gsl_stderr, 1, no_struct},
    {"state_refused_under_gsl_default", 2, Handler::gsl_default, Report::gsl_stderr, 1, no_state},
    {"struct_refused_under_callers_handler", 1, Handler::callers_own, Report::callers_handler, 1,
     no_struct},
    {"state_refused_under_callers_handler", 2, Handler::callers_own, Report::callers_handler, 1,
     no_state},
};

class Creation : public testing::TestWithParam<CreationCase> {};

// Memory refused inside GSL: init_mytool returns 1 with a null handle instead
// of the process being aborted.  Under GSL's default handler the failure is
// reported as GSL reports it; a handler of the caller's own gets it instead.
// The caller's handler setting is the same afterwards in every case.
TEST_P(Creation, ReportsRefusedMemoryAndKeepsTheCallersHandler)
{
    const CreationCase &c = GetParam();
    static void *const page =
        mmap(nullptr, sizeof(CreationResult), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
             -1, 0); // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
    ASSERT_NE(page, MAP_FAILED);
    created = new (page) CreationResult;
    const OutputFiles files = new_output_files("random_test");
    ASSERT_FALSE(files.dir.empty());

    const pid_t child = fork_in_own_group(files);
    if (child == 0)
        try_creation(c);
    siginfo_t end = {};
    const bool ended =
        child > 0 && waitid(P_PID, static_cast<id_t>(child), &end, WEXITED | WNOWAIT) == 0;
    if (ended)
        signal_group(child,
                     SIGKILL); // anything left in its group; the unreaped leader keeps its id ours
    int status = 0;
    const bool reaped = ended && waitpid(child, &status, 0) == child;
    const std::string report = read_file(files.err);
    remove_output_files(files);
    ASSERT_TRUE(reaped) << "the child could not be forked or waited for";
    const CreationResult r = *created;

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ", stderr: " << report;
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.handle_null, c.result != 0);
    EXPECT_TRUE(r.handler_kept);
    if (c.report == Report::gsl_stderr) {
        EXPECT_TRUE(matches(report, std::string("gsl: rng\\.c:[0-9]+: ERROR: ") + c.reason + "\n"))
            << report;
    } else {
        EXPECT_EQ(report, "");
    }
    EXPECT_EQ(r.own_handler_calls, c.report == Report::callers_handler ? 1 : 0);
    if (r.own_handler_calls == 1) {
        EXPECT_STREQ(r.own_handler_reason, c.reason);
        EXPECT_EQ(r.own_handler_errno, GSL_ENOMEM);
    }
}

INSTANTIATE_TEST_SUITE_P(Allocation, Creation, testing::ValuesIn(creation_cases),
                         row_name<CreationCase>);

} // namespace
