// How much of a sweep's best result is luck: the standard normal
// distribution the statistics build on.
#pragma once

// The standard normal distribution.

// Phi(x) = 0.5 * erfc(-x / sqrt(2)).
double normal_cdf(double x);

// The x with Phi(x) = p, to about 1e-15 relative for 1e-300 <= p < 1;
// -inf at 0, +inf at 1, NaN outside [0, 1].
double normal_quantile(double p);
