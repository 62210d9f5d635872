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
    // Timer 11 reads again a station, region or hypocentre file that does not
    // parse until it does or has stayed as it is for the settle time.
    enum : int { kTimerInputsSettle = 11 };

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
    // Files that could not be used and whose defaults stand in for them now
    // (by the item that shows their path); "Рассчитать" reads them again.
    const std::map<int, std::string>& StandIns() const { return standIns_; }
    // Of those, the files read again until they parse or have stayed as they
    // are for the settle time (a writer may be at them).
    std::vector<int> Settling() const;
    // The paths another program changed in the parameter file while the
    // window ran, which the user has not seen calculated on yet: by the text
    // that names the field, what it was and what it is.
    struct OutsideChange {
        std::string was;
        std::string now;
    };
    const std::map<int, OutsideChange>& OutsideChanges() const { return outsideChanges_; }

    const char* String(int id) const { return seismic::QuakeloomString(id, language_); }
    const QuakeloomParams& Params() const { return params_; }
    QuakeloomParams& ReceivedParams() { return received_; }
    const std::vector<SeismicStation>& Stations() const { return stations_; }
    const RegionParams& Region() const { return region_; }
    const HypocenterParams& Hypocenter() const { return hypocenter_; }
    const seismic::CalculationResult& LastResult() const { return lastResult_; }

protected:
    void OnConfigFileKeptAside(const std::string& aside, const ConfigFileFault& fault) override;
    std::vector<std::pair<std::size_t, std::size_t>> BlockFields() const override;
    void OnTimerHook(int id) override;

private:
    std::string ConfigFile(const char* name);
    void Warn(const std::string& text);
    const char* Pick(const char* russian, const char* neutral) const {
        return seismic::Pick(language_, russian, neutral);
    }
    // False, with a message and a log line naming the field (the text
    // `field_text`), when `path` is longer than a parameter field holds.
    bool PathFits(const std::string& path, int field_text);
    // A file that could not be loaded: a missing one gets the defaults
    // (`writeDefaults` gives 0 or the errno); one that cannot be taken is
    // left where it is, the user is told which and why, and its defaults
    // stand in for it in the window.
    // One that does not parse, or holds a value that cannot be taken, is
    // read again until it does or has stayed as it is (`settled`: it has).
    void StandIn(int item, const std::string& path, const seismic::LoadFailure& failure,
                 const std::function<int()>& writeDefaults, bool settled = false);
    // The file of the item read again: taken when it parses now, judged
    // damaged (a copy kept aside, the file left as it is) when it has
    // stayed as it was for the settle time.
    void JudgeInputs();
    // The file of the item loaded into the window's record; false, with
    // the failure, when it cannot be.
    bool TakeInput(int item, seismic::LoadFailure& failure);
    // Another program's change of a path, told in the log and asked about
    // before a calculation.
    void NoteOutsideChange(int fieldText, const std::string& was, const std::string& now);
    // True when there is none, or the user agrees to calculate with them.
    bool OutsideChangesAgreed();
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
    std::map<int, velkor::platform::FileSettle> settling_;
    std::map<int, OutsideChange> outsideChanges_;
    // The magnitude warning of the hypocentre last read; empty when it had none.
    std::string magnitudeWarning_;
};
