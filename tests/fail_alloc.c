/* Preloaded into a program to make every generator creation fail. */
#include <gsl/gsl_rng.h>
#include <stddef.h>

gsl_rng *gsl_rng_alloc(const gsl_rng_type *type)
{
    (void)type;
    return NULL;
}
