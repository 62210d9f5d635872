// The configurator's inputs: the station network, the region and the hypocentre.
#pragma once

#include <cstdint>
#include <string>

struct SeismicStation {
    std::int32_t ID = 0;
    std::string Name;
    std::string ShortName;
    double Latitude = 0.0;   // degrees, north positive
    double Longitude = 0.0;  // degrees, east positive
    double Altitude = 0.0;   // metres

    friend bool operator==(const SeismicStation&, const SeismicStation&) = default;
};

struct RegionParams {
    float PVelocity = 0.f;      // km/s, speed of the P wave
    float VelocityRatio = 0.f;  // P speed / S speed
};

struct HypocenterParams {
    double Latitude = 0.0;
    double Longitude = 0.0;
    double Altitude = 0.0;  // metres; a depth is negative
    float Magnitude = 0.f;
    std::string Time = "01.01.1970 00:00:00.000";
};
