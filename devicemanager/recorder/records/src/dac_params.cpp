/*
 * Queries the DAC's step, rate and word width through KADC, making every query between
 * KExclusive1Open and KExclusive1Close inside KOpen and KClose. `out` is reset first, so a false
 * return never leaves earlier values, and KClose runs on every path once KOpen succeeded.
 */
#include <cmath>

#include "velkor/devicemanager/recorder/generator_table.h"
#include "velkor/kadc/kadc.h"

namespace velkor::recorder {

bool read_dac_params(int device_type, int dsp_number, dac_params& out) {
    out = {};
    if (KOpen(device_type, dsp_number) != KADC_OK)
        return false;
    bool ok = false;
    if (KExclusive1Open(device_type, dsp_number) == KADC_OK) {
        // The resolution of channel 0 is tried first; when that fails or is not positive, the
        // device-wide value is used, and a failure there leaves 0, which the check below rejects.
        double resolution = 0;
        if (KGetDigitalResolChanDAC(device_type, dsp_number, 0, &resolution) != KADC_OK ||
            !(resolution > 0)) {
            resolution = 0;
            if (KGetDigitalResolutionDAC(device_type, dsp_number, &resolution) != KADC_OK)
                resolution = 0;
        }
        double frequency = 0;
        std::int32_t bits = 0;
        const bool read = KGetFreqDAC(device_type, dsp_number, &frequency) == KADC_OK &&
                          KGetBitsDAC(device_type, dsp_number, &bits) == KADC_OK;
        // The lock is released before the values are judged, so it is held only for the queries.
        KExclusive1Close(device_type, dsp_number);
        // Values that cannot make a table count as not read.
        ok = read && std::isfinite(resolution) && resolution > 0 && std::isfinite(frequency) &&
             frequency > 0 && bits > 0;
        // The resolution is scaled by 1000 to fill resolution_mv, so 0.0003 becomes 0.3.
        if (ok)
            out = {resolution * 1000.0, frequency, bits};
    }
    KClose(device_type, dsp_number);
    return ok;
}

}  // namespace velkor::recorder
