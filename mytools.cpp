#include "mytools.h"

#include <ctime>

gsl_rng *_gsl_rng = nullptr; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

int init_mytool(void)
{
    _gsl_rng = gsl_rng_alloc(gsl_rng_mt19937);
    return _gsl_rng == nullptr ? 1 : 0;
}

void finalize_mytool(void)
{
    gsl_rng_free(_gsl_rng);
}

double get_random_number(void)
{
    gsl_rng_set(_gsl_rng, static_cast<unsigned long>(std::time(nullptr)));
    return gsl_rng_uniform(_gsl_rng);
}
