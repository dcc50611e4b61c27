// SPDX-License-Identifier: Apache-2.0
/*
 * The geometry of the steady clock's lower envelope, apart from the estimator that keeps the
 * samples: points of (modem time, local - modem), their lower convex hull, the line that touches
 * the hull at the points' middle, and the least-squares slope through chosen points. Pure
 * functions over a caller's small arrays: no state, no allocation.
 */
#pragma once

// The library's own: none of it is exported.
#pragma GCC visibility push(hidden)

namespace Pelnora {

struct EnvelopePoint {
    double x;  // modem time, ns from the newest sample
    double y;  // local - modem, ns from the newest sample's
};

// Sorts the |n| points by x, in place (an insertion sort: a window holds a few dozen).
void sortByX(EnvelopePoint* points, int n);

// Keeps the vertices of the points' lower convex hull, in place, in order of x, and returns their
// number. The points are sorted by x. A point on a hull edge between two others is no vertex.
int lowerHull(EnvelopePoint* points, int n);

// The least-squares slope through the |n| points, or false when they share one x (or n < 1).
bool leastSquaresSlope(const EnvelopePoint* points, int n, double* slope);

// The slope of the line under every point with the least total height above it: the edge of the
// lower hull that spans the points' mean x. |hull| is scratch for |n| points. False when no edge
// does (fewer than two distinct x).
bool supportingSlope(const EnvelopePoint* points, int n, EnvelopePoint* hull, double* slope);

}  // namespace Pelnora

#pragma GCC visibility pop
