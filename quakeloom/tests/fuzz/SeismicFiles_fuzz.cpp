// Station, region and hypocentre files as the configurator reads them, and the
// date-and-time texts of the hypocentre.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "seismic/DateTimeText.h"
#include "seismic/SeismicFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The readers take a path: an in-memory file serves without touching the disk.
    static const int fd = memfd_create("seismic-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::vector<SeismicStation> stations;
    seismic::LoadStations(path, stations);
    RegionParams region;
    seismic::LoadRegion(path, region);
    HypocenterParams hypocenter;
    seismic::LoadHypocenter(path, hypocenter, [](const std::string&) {});
    const std::string text(reinterpret_cast<const char*>(data), size);
    double whole = 0.0;
    (void)seismic::ParseWholeDateTime(text, whole);
    const double date = seismic::ParseDateTime(text);
    for (double step : {0.001, 1.0, 0.25})
        (void)seismic::FormatDateTime(date, step);
    return 0;
}
