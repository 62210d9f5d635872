/*
 * Derives station-to-hypocentre distances, travel times, arrival dates and amplitude factors. Each
 * point is placed in earth-centred Cartesian coordinates on the WGS 84 ellipsoid, with altitude in
 * metres, and distances are straight chords in kilometres. Times divide distances by the region's
 * velocities, and P arrival dates add them to the origin's OLE date. Every returned vector keeps
 * the order of the station list.
 */
#include "seismic/ArrivalTimes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "seismic/DateTimeText.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

struct Ecef {
    double x, y, z;
};

// a and f are the WGS 84 semi-major axis and flattening; n is the prime vertical radius. At
// latitude 0 and longitude 0, n = a and the point is (a + h, 0, 0).
Ecef ToEcef(double latDeg, double lonDeg, double h) {
    constexpr double a = 6378137.0;
    constexpr double f = 1.0 / 298.257223563;
    constexpr double e2 = 2 * f - f * f;
    const double lat = latDeg * std::numbers::pi / 180.0;
    const double lon = lonDeg * std::numbers::pi / 180.0;
    const double s = std::sin(lat);
    const double n = a / std::sqrt(1.0 - e2 * s * s);
    return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - e2) + h) * s};
}

}  // namespace

// The chord runs through the earth, not along the surface, so a negative hypocentre altitude
// (depth) lengthens it.
double ChordDistanceKm(double lat1, double lon1, double h1, double lat2, double lon2, double h2) {
    const Ecef p = ToEcef(lat1, lon1, h1);
    const Ecef q = ToEcef(lat2, lon2, h2);
    const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) / 1000.0;
}

std::vector<double> ComputeDistances(const std::vector<SeismicStation>& stations,
                                     const HypocenterParams& hypocenter) {
    std::vector<double> d;
    d.reserve(stations.size());
    for (const auto& s : stations)
        d.push_back(ChordDistanceKm(s.Latitude, s.Longitude, s.Altitude, hypocenter.Latitude,
                                    hypocenter.Longitude, hypocenter.Altitude));
    return d;
}

std::vector<double> ComputePTravelTimes(const std::vector<double>& distances, float pVelocity) {
    std::vector<double> t;
    // A zero velocity gives infinite times (IEEE division); there is no check.
    for (double d : distances)
        t.push_back(d / pVelocity);
    return t;
}

std::vector<double> ComputeSPDelays(const std::vector<double>& distances, float sVelocity,
                                    float pVelocity) {
    std::vector<double> t;
    for (double d : distances)
        t.push_back(d / sVelocity - d / pVelocity);
    return t;
}

float SVelocity(const RegionParams& region) {
    // S velocity is P over the ratio: 6.0 / 1.73 = 3.468 km/s.
    return region.PVelocity / region.VelocityRatio;
}

PArrivals ComputePArrivals(const std::vector<double>& distances, double origin, float pVelocity) {
    PArrivals a;
    for (double d : distances) {
        // Each arrival is the origin plus d / pVelocity seconds; its text is rounded to
        // milliseconds.
        const double date = OleDateAfter(origin, d / pVelocity);
        a.dates.push_back(date);
        a.texts.push_back(FormatDateTime(date, 0.001));
    }
    return a;
}

int StationLabelWidth(const std::vector<SeismicStation>& stations) {
    // The width is the largest UTF-8 character count of Name plus ShortName; 0 for an empty list.
    std::size_t w = 0;
    for (const auto& s : stations)
        w = std::max(
            w, velkor::platform::Utf8Length(s.Name) + velkor::platform::Utf8Length(s.ShortName));
    return static_cast<int>(w);
}

float AmplitudeFactor(float magnitude, double distanceKm) {
    // The factor is 10^(M-5) x (218/d)^2. At M 5.5 and d = 218 km it is 10^0.5, about 3.16; it
    // quarters as the distance doubles. A distance of 0 gives infinity.
    const auto ratio = static_cast<float>(218.0 / distanceKm);
    return static_cast<float>(std::pow(10.0, magnitude - 5.0)) * (ratio * ratio);
}

}  // namespace seismic
