/*
 * Builds the list of signal templates held in one folder. Each regular file ending in ".ana" is
 * paired with the ".anp" header of the same base name, and the pairs are ordered by name without
 * regard to case. Each template gets its header, samples, sampling frequency and duration in
 * seconds. An ".ana" file without a header beside it is left out.
 */
#include "seismic/SignalTemplate.h"

#include <strings.h>
#include <algorithm>
#include <filesystem>

namespace seismic {

void LoadSignalTemplates(const std::string& folder, std::vector<SignalTemplate>& list) {
    namespace fs = std::filesystem;
    list.clear();
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be listed sets ec and ends the loop, so the list stays empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError))
            continue;
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ana") == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = strcasecmp(a.c_str(), b.c_str());
        // Names equal apart from case fall back to byte order, so the order is the same on every
        // run.
        return c != 0 ? c < 0 : a < b;
    });

    const fs::path dir(folder);
    for (const auto& name : names) {
        const std::string anp = (dir / (name.substr(0, name.size() - 4) + ".anp")).string();
        std::error_code statError;
        if (!fs::exists(anp, statError) || fs::is_directory(anp, statError))
            continue;
        SignalTemplate t;
        t.anpPath = anp;
        t.anaPath = (dir / name).string();
        t.headerRead = t.header.Parse(anp);
        // If the samples do not open, frequency and duration keep their defaults. With a frequency
        // of 0, duration becomes count / 0, which is infinite.
        if (t.samples.Open(t.anaPath, &t.samplesRead)) {
            t.frequency = t.header.Frequency();
            t.duration = static_cast<double>(t.samples.Count()) / t.frequency;
        }
        list.push_back(std::move(t));
    }
}

}  // namespace seismic
