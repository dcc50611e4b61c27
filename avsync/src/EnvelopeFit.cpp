// SPDX-License-Identifier: Apache-2.0
#include "EnvelopeFit.h"

namespace Pelnora {

void sortByX(EnvelopePoint* points, int n) {
    for (int i = 1; i < n; i++) {
        const EnvelopePoint p = points[i];
        int j = i;
        // The strict comparison keeps points of equal x in their given order.
        for (; j > 0 && points[j - 1].x > p.x; j--) points[j] = points[j - 1];
        points[j] = p;
    }
}

// A delayed report lies above the hull, however many there are.
int lowerHull(EnvelopePoint* points, int n) {
    int kept = 0;
    for (int i = 0; i < n; i++) {
        while (kept >= 2) {
            const EnvelopePoint& a = points[kept - 2];
            const EnvelopePoint& b = points[kept - 1];
            // The cross product's sign tells the side: a (0,0), b (1,1) and a new point (2,0) give
            // -2, so b lies above the chord and goes.
            const double turn =
                    (b.x - a.x) * (points[i].y - a.y) - (b.y - a.y) * (points[i].x - a.x);
            if (turn > 0) break;  // b stays below the chord from a to the new point
            kept--;
        }
        // kept never exceeds i here, so this overwrites no point still to be read.
        points[kept++] = points[i];
    }
    return kept;
}

bool leastSquaresSlope(const EnvelopePoint* points, int n, double* slope) {
    if (n < 1) return false;
    double meanX = 0, meanY = 0;
    for (int i = 0; i < n; i++) {
        meanX += points[i].x;
        meanY += points[i].y;
    }
    meanX /= n;
    meanY /= n;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        sxx += (points[i].x - meanX) * (points[i].x - meanX);
        sxy += (points[i].x - meanX) * (points[i].y - meanY);
    }
    // Points sharing one x leave sxx at 0; the negated test also refuses NaN.
    if (!(sxx > 0)) return false;
    *slope = sxy / sxx;
    return true;
}

// Late points at either end leave the middle edge alone.
bool supportingSlope(const EnvelopePoint* points, int n, EnvelopePoint* hull, double* slope) {
    if (n < 1) return false;
    for (int i = 0; i < n; i++) hull[i] = points[i];
    const int vertices = lowerHull(hull, n);
    double meanX = 0;
    // The mean takes in every point, not just the vertices: total height is the sum of y less n
    // times the line's height at meanX, so the highest supporting line there wins.
    for (int i = 0; i < n; i++) meanX += points[i].x;
    meanX /= n;
    for (int i = 0; i + 1 < vertices; i++) {
        // Two points at the lowest x can leave a vertical first edge; the second test skips it
        // before the division.
        if (hull[i + 1].x >= meanX && hull[i + 1].x > hull[i].x) {
            *slope = (hull[i + 1].y - hull[i].y) / (hull[i + 1].x - hull[i].x);
            return true;
        }
    }
    return false;
}

}  // namespace Pelnora
