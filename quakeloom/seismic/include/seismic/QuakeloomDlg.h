// The configurator's dialog: where the station, region and hypocentre files
// are, the four signal folders, and the calculation behind "Рассчитать".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialogbase/Dialog_Kiv.h"
#include "seismic/Kivanprecorderctrl1.h"
#include "seismic/QuakeCalculation.h"
#include "seismic/QuakeloomParams.h"
#include "seismic/QuakeloomStrings.h"
#include "seismic/QuakeloomView.h"
#include "seismic/SeismicFiles.h"
#include "seismic/SeismicTypes.h"

class CQuakeloomDlg : public CDialog_Kiv {
public:
    enum Item : int {
        kTitle = 0,
        kGroupStations = 1000,
        kGroupRegion = 1001,
        kGroupHypocenter = 1002,
        kStationFile = 1003,
        kRegionFile = 1004,
        kHypocenterFile = 1005,
        kChooseHypocenter = 1006,
        kGroupSignals = 1007,
        kNoiseFolder = 1008,
        kChooseNoise = 1009,
        kPFolder = 1010,
        kChooseP = 1011,
        kSFolder = 1012,
        kChooseS = 1013,
        kNoiseLabel = 1014,
        kPLabel = 1015,
        kSLabel = 1016,
        kGroupOutput = 1017,
        kOutputFolder = 1018,
        kChooseOutput = 1019,
        kCalculate = 1020,
        kRecorder = 1021,
    };
    // Caption of the magnitude message box.
    static constexpr char kMessageCaption[] = "Quakeloom.exe";

    CQuakeloomDlg(IQuakeloomView& view, seismic::Language language);
    ~CQuakeloomDlg() override;

    bool OnInitDialog() override;
    void SetDefaultParameters() override;
    void ApplyParameters() override;

    // Buttons.
    void OnChooseHypocenter();
    void OnChooseFolder(int button);
    void OnCalculate();

    bool LoadStations(seismic::LoadFailure* failure = nullptr);
    // The Save functions: 0 when written, else the errno.
    int SaveStations();
    bool LoadRegion(RegionParams& region, seismic::LoadFailure* failure = nullptr);
    int SaveRegion(const RegionParams& region);
    bool LoadHypocenter(HypocenterParams& hypocenter, seismic::LoadFailure* failure = nullptr);
    int SaveHypocenter(const HypocenterParams& hypocenter);
    // Files that were damaged and whose defaults stand in for them now (by the
    // item that shows their path); no calculation runs while there are any.
    const std::map<int, std::string>& StandIns() const { return standIns_; }

    const char* String(int id) const { return seismic::QuakeloomString(id, language_); }
    const QuakeloomParams& Params() const { return params_; }
    QuakeloomParams& ReceivedParams() { return received_; }
    const std::vector<SeismicStation>& Stations() const { return stations_; }
    const RegionParams& Region() const { return region_; }
    const HypocenterParams& Hypocenter() const { return hypocenter_; }
    const seismic::CalculationResult& LastResult() const { return lastResult_; }

protected:
    void OnConfigFileKeptAside(const std::string& aside, const ConfigFileFault& fault) override;

private:
    std::string ConfigFile(const char* name);
    void Warn(const std::string& text);
    const char* Pick(const char* russian, const char* neutral) const {
        return seismic::Pick(language_, russian, neutral);
    }
    // False, with a message and a log line naming the field (the text
    // `field_text`), when `path` is longer than a parameter field holds.
    bool PathFits(const std::string& path, int field_text);
    // A file that could not be loaded: a missing one gets the defaults; a
    // damaged one is moved aside (and only then are the defaults written at
    // `path`), the user is told which and why, whether the defaults could be
    // written, and its defaults stand in for it. `writeDefaults` gives 0 or
    // the errno.
    void StandIn(int item, const std::string& path, const seismic::LoadFailure& failure,
                 const std::function<int()>& writeDefaults);
    // "The file «…» is not taken: <why>." for a file refused for what it holds.
    std::string RefusedText(const std::string& path, const seismic::LoadFailure& failure) const;
    // The system's reason a file was not written, in the program's language.
    std::string WriteFailure(int error) const;
    void LoadOrDefaultHypocenter();
    // The station, region and hypocentre files read again for a calculation,
    // so that edits made while the window is open count. False, with a
    // message and a log line naming the file and why, when one cannot be
    // taken; the records are then as they were.
    bool ReadInputsAgain();
    // Said in the log (and, where files could not be put in place, in a
    // message): the results of a calculation killed while they were put in
    // place in `folder`, which were put in place now.
    void TellInterrupted(const std::string& folder, const seismic::InterruptedSet& set);

    IQuakeloomView& qview_;
    seismic::Language language_;
    QuakeloomParams params_{};
    QuakeloomParams received_{};
    std::vector<SeismicStation> stations_;
    RegionParams region_;
    HypocenterParams hypocenter_;
    CKivanprecorderctrl1 recorder_;
    std::unique_ptr<seismic::CSyntheticSignalWriter> writer_;
    seismic::CalculationResult lastResult_;
    std::map<int, std::string> standIns_;
    // The magnitude warning of the hypocentre last read; empty when it had none.
    std::string magnitudeWarning_;
};
