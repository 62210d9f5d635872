/*
 * Checks the seismic distance and travel-time helpers against numbers worked out apart from them.
 * ChordDistanceKm is compared with fixed WGS84 figures and with GeographicLib's
 * geodetic-to-Cartesian conversion. Heights are in metres and results are in kilometres.
 */
#include <GeographicLib/Geocentric.hpp>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "seismic/ArrivalTimes.h"

namespace seismic {
namespace {

TEST(Distances, IndependentReferenceValues) {
    struct Case {
        const char* what;
        double lat1, lon1, lat2, lon2;
        double km;
        double tolerance;
    };
    // On the equator, 1° is a chord of 2 × 6378.137 × sin 0.5° km. Pole to pole is twice the polar
    // semi-axis, and the equatorial antipodes are twice the equatorial radius.
    const Case cases[] = {
        {"0 to 1 degree east on the equator", 0, 0, 0, 1, 111.318078, 1e-6},
        {"pole to pole", 90, 0, -90, 0, 12713.504628, 1e-6},
        {"antipodes on the equator", 0, 0, 0, 180, 12756.274, 1e-9},
        {"same place", 53, 158, 53, 158, 0.0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ChordDistanceKm(c.lat1, c.lon1, 0, c.lat2, c.lon2, 0), c.km, c.tolerance)
            << c.what;
    // Heights move the points along the normal: straight down by 30 km.
    EXPECT_NEAR(ChordDistanceKm(53, 158, 0, 53, 158, -30000), 30.0, 1e-9);
}

TEST(Distances, RandomPairsAgreeWithGeocentricConversion) {
    const auto& earth = GeographicLib::Geocentric::WGS84();
    // The fixed seed gives the same 2000 pairs on every run. Heights span from 50 km below to 5 km
    // above the ellipsoid.
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), h(-50000, 5000);
    for (int i = 0; i < 2000; ++i) {
        const double a[3] = {lat(engine), lon(engine), h(engine)};
        const double b[3] = {lat(engine), lon(engine), h(engine)};
        double xa, ya, za, xb, yb, zb;
        earth.Forward(a[0], a[1], a[2], xa, ya, za);
        earth.Forward(b[0], b[1], b[2], xb, yb, zb);
        // This is the straight-line distance in metres, turned into km; the 1e-8 km tolerance is
        // 10 µm.
        const double reference = std::hypot(xa - xb, ya - yb, za - zb) / 1000.0;
        ASSERT_NEAR(ChordDistanceKm(a[0], a[1], a[2], b[0], b[1], b[2]), reference, 1e-8)
            << a[0] << " " << a[1] << " " << b[0] << " " << b[1];
    }
}

TEST(TravelTimes, FiguresOfARegion) {
    const RegionParams region{6.0f, 1.73f};
    const float s = SVelocity(region);
    // S speed is P speed over the ratio: 6 / 1.73 = 3.468208 km/s.
    EXPECT_NEAR(s, 3.468208f, 1e-6f);
    const std::vector<double> d = {100.0, 0.0};
    const auto p = ComputePTravelTimes(d, region.PVelocity);
    const auto sp = ComputeSPDelays(d, s, region.PVelocity);
    EXPECT_NEAR(p[0], 16.667, 5e-4);
    // S−P delay = 100/3.468208 − 100/6 = 28.8333 − 16.6667 = 12.1667 s.
    EXPECT_NEAR(sp[0], 12.1667, 5e-5);
    EXPECT_EQ(p[1], 0.0);
    EXPECT_EQ(sp[1], 0.0);

    const double origin = 41348.5;
    const auto arrivals = ComputePArrivals(d, origin, region.PVelocity);
    // Dates count days, so 16.667 s adds 100/6/86400 to the origin.
    EXPECT_NEAR(arrivals.dates[0], origin + 100.0 / 6.0 / 86400, 1e-12);
    EXPECT_EQ(arrivals.texts[0], "15.03.2013 12:00:16.667");
    EXPECT_EQ(arrivals.dates[1], origin);  // d = 0: the P wave arrives at the origin
    EXPECT_EQ(arrivals.texts[1], "15.03.2013 12:00:00.000");
}

TEST(TravelTimes, StationsAtTheHypocentreHaveDistanceZero) {
    HypocenterParams h;
    h.Latitude = 53;
    h.Longitude = 158;
    h.Altitude = 100;
    const std::vector<SeismicStation> stations = {{1, "A", "a", 53, 158, 100}};
    EXPECT_EQ(ComputeDistances(stations, h)[0], 0.0);
}

TEST(TravelTimes, AmplitudeFactor) {
    // One magnitude step scales the factor by 10 and halving the distance by 4, so magnitude 4 at
    // 436 km gives 0.1 × 0.25 = 0.025.
    EXPECT_EQ(AmplitudeFactor(5.f, 218.0), 1.f);
    EXPECT_FLOAT_EQ(AmplitudeFactor(6.f, 218.0), 10.f);
    EXPECT_FLOAT_EQ(AmplitudeFactor(5.f, 109.0), 4.f);
    EXPECT_FLOAT_EQ(AmplitudeFactor(4.f, 436.0), 0.025f);
    EXPECT_TRUE(std::isinf(AmplitudeFactor(5.f, 0.0)));
}

TEST(TravelTimes, LabelWidthCountsCharacters) {
    const std::vector<SeismicStation> stations = {
        {1, "Петропавловск", "PET", 0, 0, 0},      // 13 + 3
        {2, "Мильково-Северная", "MKV", 0, 0, 0},  // 17 + 3
    };
    // The width is in characters, not bytes: 17 + 3 = 20, although the second name takes 33 UTF-8
    // bytes.
    EXPECT_EQ(StationLabelWidth(stations), 20);
    EXPECT_EQ(StationLabelWidth({}), 0);
}

}  // namespace
}  // namespace seismic
