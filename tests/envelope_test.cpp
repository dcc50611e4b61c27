// SPDX-License-Identifier: Apache-2.0
// The envelope's geometry alone, on small point sets whose answer is known by hand: the lower
// hull, the edge that touches it at the points' middle, and the least-squares slope.
#include <stdint.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EnvelopeFit.h"

namespace avsync_test {
namespace {

using Pelnora::EnvelopePoint;
using Points = std::vector<EnvelopePoint>;

std::string text(const Points& points) {
    std::string s;
    for (const EnvelopePoint& p : points) {
        s += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") ";
    }
    return s;
}

struct HullCase {
    const char* name;
    Points points;  // in any order
    Points hull;    // the vertices, by x
};

void PrintTo(const HullCase& c, std::ostream* os) {
    *os << c.name;
}

class LowerHull : public ::testing::TestWithParam<HullCase> {};

TEST_P(LowerHull, KeepsTheVerticesOnly) {
    const HullCase& c = GetParam();
    Points points = c.points;
    Pelnora::sortByX(points.data(), int(points.size()));
    const int n = Pelnora::lowerHull(points.data(), int(points.size()));
    points.resize(n);
    EXPECT_EQ(text(points), text(c.hull));
}

INSTANTIATE_TEST_SUITE_P(
        Envelope, LowerHull,
        ::testing::Values(
                HullCase{"Empty", {}, {}}, HullCase{"OnePoint", {{5, 7}}, {{5, 7}}},
                HullCase{"Convex", {{0, 0}, {1, -1}, {2, 0}}, {{0, 0}, {1, -1}, {2, 0}}},
                HullCase{"Unsorted", {{2, 0}, {0, 0}, {1, -1}}, {{0, 0}, {1, -1}, {2, 0}}},
                // a point on an edge is no vertex: the fit's ends stay its ends
                HullCase{"Collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {3, 3}}},
                HullCase{
                        "Duplicate", {{0, 0}, {1, -1}, {1, -1}, {2, 0}}, {{0, 0}, {1, -1}, {2, 0}}},
                // a late report lies above the hull and is left out, one fast one is a vertex
                HullCase{"OutlierAbove",
                         {{0, 0}, {1, 0}, {2, 50}, {3, 0}, {4, 0}},
                         {{0, 0}, {4, 0}}},
                HullCase{"OutlierBelow",
                         {{0, 0}, {1, 0}, {2, -5}, {3, 0}, {4, 0}},
                         {{0, 0}, {2, -5}, {4, 0}}},
                HullCase{"LateEnds",
                         {{0, 90}, {1, 0}, {2, 1}, {3, 0}, {4, 90}},
                         {{0, 90}, {1, 0}, {3, 0}, {4, 90}}}),
        [](const auto& info) { return std::string(info.param.name); });

struct TouchCase {
    const char* name;
    Points points;  // sorted by x
    bool found;
    double slope;
};

void PrintTo(const TouchCase& c, std::ostream* os) {
    *os << c.name;
}

class MiddleTouch : public ::testing::TestWithParam<TouchCase> {};

TEST_P(MiddleTouch, IsTheHullEdgeAtTheMeanX) {
    const TouchCase& c = GetParam();
    Points hull(c.points.size() + 1);
    double slope = -12345;
    EXPECT_EQ(Pelnora::supportingSlope(c.points.data(), int(c.points.size()), hull.data(), &slope),
              c.found);
    if (c.found) {
        EXPECT_DOUBLE_EQ(slope, c.slope);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Envelope, MiddleTouch,
        ::testing::Values(
                TouchCase{"OnALine", {{0, 7}, {1, 10}, {2, 13}, {3, 16}, {4, 19}}, true, 3},
                // late points at either end leave the middle's edge alone, however late
                TouchCase{"LateAtTheEnd", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 40}}, true, 0},
                TouchCase{"LateAtTheStart", {{0, 40}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, true, 0},
                TouchCase{"LateAtBoth", {{0, 90}, {1, 0}, {2, 1}, {3, 0}, {4, 90}}, true, 0},
                // the mean x on a vertex: the edge that ends there
                TouchCase{"MeanOnAVertex", {{0, 0}, {1, -1}, {2, 0}}, true, -1},
                // uneven x: the mean (1.5) lies on the second edge, not at the middle vertex
                TouchCase{"UnevenSpacing", {{0, 0}, {0.5, -1}, {1, -1.5}, {4.5, 2}}, true, 1},
                TouchCase{"NoPoint", {}, false, 0}, TouchCase{"OnePoint", {{3, 3}}, false, 0},
                TouchCase{"AllAtOneX", {{2, 3}, {2, 1}, {2, 5}}, false, 0}),
        [](const auto& info) { return std::string(info.param.name); });

struct SlopeCase {
    const char* name;
    Points points;
    bool found;
    double slope;
};

void PrintTo(const SlopeCase& c, std::ostream* os) {
    *os << c.name;
}

class LeastSquares : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(LeastSquares, Slope) {
    const SlopeCase& c = GetParam();
    double slope = -12345;
    EXPECT_EQ(Pelnora::leastSquaresSlope(c.points.data(), int(c.points.size()), &slope), c.found);
    if (c.found) {
        EXPECT_NEAR(slope, c.slope, 1e-12 * (1 + std::abs(c.slope)));
    }
}

// Points on y = slope * x + offset at the estimator's scale: ns of modem time over a 4 s window.
Points onLine(double slope, double offset, int n) {
    Points points;
    for (int i = 0; i < n; i++) {
        const double x = -4e9 + i * 125e6;
        points.push_back({x, slope * x + offset});
    }
    return points;
}

INSTANTIATE_TEST_SUITE_P(
        Envelope, LeastSquares,
        ::testing::Values(
                SlopeCase{"Flat", onLine(0, 500e3, 31), true, 0},
                SlopeCase{"Fast1900ppm", onLine(-1.9e-3, 123456, 31), true, -1.9e-3},
                SlopeCase{"Slow1900ppm", onLine(1.9e-3, -7, 31), true, 1.9e-3},
                SlopeCase{"TwoPoints", {{1, 1}, {3, 2}}, true, 0.5},
                // every point counts, not the ends: y = x + 1, -1, -1, +1 has slope 1, and
                // y = 0, 0, 0, 6 has 1.8 where its ends' chord has 2
                SlopeCase{"NoiseEvenAboutTheMiddle", {{0, 1}, {1, 0}, {2, 1}, {3, 4}}, true, 1},
                SlopeCase{"OneHigh", {{0, 0}, {1, 0}, {2, 0}, {3, 6}}, true, 1.8},
                SlopeCase{"NoPoint", {}, false, 0}, SlopeCase{"OnePoint", {{1, 1}}, false, 0},
                SlopeCase{"AllAtOneX", {{2, 1}, {2, 5}, {2, 9}}, false, 0}),
        [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace avsync_test
