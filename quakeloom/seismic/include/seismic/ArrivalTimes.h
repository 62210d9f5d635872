// Distances from the hypocentre and the arrival times of the P and S waves.
#pragma once

#include <string>
#include <vector>

#include "seismic/SeismicTypes.h"

namespace seismic {

// Straight-line distance in km between two points given by latitude and
// longitude (degrees) and height (metres) on the WGS-84 ellipsoid.
double ChordDistanceKm(double lat1, double lon1, double h1, double lat2, double lon2, double h2);

std::vector<double> ComputeDistances(const std::vector<SeismicStation>& stations,
                                     const HypocenterParams& hypocenter);
// Seconds: d / PVelocity.
std::vector<double> ComputePTravelTimes(const std::vector<double>& distances, float pVelocity);
// Seconds: d / S speed - d / P speed.
std::vector<double> ComputeSPDelays(const std::vector<double>& distances, float sVelocity,
                                    float pVelocity);
// S speed, in single precision as the reports always had it.
float SVelocity(const RegionParams& region);

struct PArrivals {
    std::vector<double> dates;  // OLE dates
    std::vector<std::string> texts;
};
PArrivals ComputePArrivals(const std::vector<double>& distances, double origin, float pVelocity);

// The widest label of the report: the longest Name plus ShortName, in characters.
int StationLabelWidth(const std::vector<SeismicStation>& stations);

// Amplitude factor of a station: 10^(M - 5) x (218 / d)^2 in single precision.
float AmplitudeFactor(float magnitude, double distanceKm);

}  // namespace seismic
