#include "seismic/QuakeloomDlg.h"

#include "kivipp/kivipp.h"
#include "seismic/SeismicFiles.h"
#include "seismic/TimeStamp.h"

namespace {

struct FolderButton {
    int button;
    int edit;
    char16_t (QuakeloomParams::*field)[QuakeloomParams::kChars];
};

constexpr FolderButton kFolderButtons[] = {
    {CQuakeloomDlg::kChooseNoise, CQuakeloomDlg::kNoiseFolder, &QuakeloomParams::noiseFolder},
    {CQuakeloomDlg::kChooseP, CQuakeloomDlg::kPFolder, &QuakeloomParams::pFolder},
    {CQuakeloomDlg::kChooseS, CQuakeloomDlg::kSFolder, &QuakeloomParams::sFolder},
    {CQuakeloomDlg::kChooseOutput, CQuakeloomDlg::kOutputFolder, &QuakeloomParams::outputFolder},
};

}  // namespace

CQuakeloomDlg::CQuakeloomDlg(IQuakeloomView& view, seismic::Language language)
    : CDialog_Kiv(view, "quakeloom", "quakeloom", 0, false, 0, false, 0),
      qview_(view),
      language_(language) {
    SetParameterBlock(&params_, &received_, sizeof params_);
    QuakeloomParams::Set(params_.programFile, "quakeloom.exe");
    logPrefix_ = String(1);
    ippInit();
}

CQuakeloomDlg::~CQuakeloomDlg() {
    OnDestroy();
}

std::string CQuakeloomDlg::ConfigFile(const char* name) {
    return GetDirectory("DirConfig") + name;
}

void CQuakeloomDlg::Warn(const std::string& text) {
    view_.ShowMessage(kMessageCaption, text);
}

bool CQuakeloomDlg::OnInitDialog() {
    CDialog_Kiv::OnInitDialog();
    const std::pair<int, int> texts[] = {
        {kTitle, 1},        {kGroupStations, 2}, {kGroupRegion, 3}, {kGroupHypocenter, 4},
        {kGroupSignals, 6}, {kNoiseLabel, 7},    {kPLabel, 8},      {kSLabel, 9},
        {kGroupOutput, 11}, {kCalculate, 12},
    };
    for (const auto& [item, id] : texts)
        qview_.SetItemText(item, String(id));
    for (int button : {kChooseHypocenter, kChooseNoise, kChooseP, kChooseS, kChooseOutput})
        qview_.SetItemText(button, ". . .");
    recorder_.Create(kRecorder);
    writer_ = std::make_unique<seismic::CSyntheticSignalWriter>(recorder_);

    if (!LoadStations()) {
        stations_.assign(1, seismic::DefaultStation());
        SaveStations();
    }
    if (!LoadRegion(region_)) {
        region_ = RegionParams{0.f, 0.f};
        SaveRegion(region_);
    }
    LogStartMessage();
    return true;
}

bool CQuakeloomDlg::LoadStations() {
    const std::string path = ConfigFile(seismic::kStationFileName);
    if (!seismic::LoadStations(path, stations_))
        return false;
    qview_.SetItemText(kStationFile, path);
    return true;
}

void CQuakeloomDlg::SaveStations() {
    const std::string path = ConfigFile(seismic::kStationFileName);
    if (seismic::SaveStations(path, stations_))
        qview_.SetItemText(kStationFile, path);
}

bool CQuakeloomDlg::LoadRegion(RegionParams& region) {
    const std::string path = ConfigFile(seismic::kRegionFileName);
    if (!seismic::LoadRegion(path, region))
        return false;
    qview_.SetItemText(kRegionFile, path);
    return true;
}

void CQuakeloomDlg::SaveRegion(const RegionParams& region) {
    const std::string path = ConfigFile(seismic::kRegionFileName);
    if (seismic::SaveRegion(path, region))
        qview_.SetItemText(kRegionFile, path);
}

bool CQuakeloomDlg::LoadHypocenter(HypocenterParams& hypocenter) {
    const std::string path = QuakeloomParams::Get(params_.hypocenterFile);
    if (!seismic::LoadHypocenter(path, hypocenter, [this](const std::string& t) { Warn(t); }))
        return false;
    qview_.SetItemText(kHypocenterFile, path);
    return true;
}

void CQuakeloomDlg::SaveHypocenter(const HypocenterParams& hypocenter) {
    const std::string path = QuakeloomParams::Get(params_.hypocenterFile);
    if (seismic::SaveHypocenter(path, hypocenter))
        qview_.SetItemText(kHypocenterFile, path);
}

void CQuakeloomDlg::SetDefaultParameters() {
    QuakeloomParams::Set(params_.hypocenterFile, ConfigFile(seismic::kHypocenterFileName));
    if (!LoadHypocenter(hypocenter_)) {
        seismic::SetDefaultHypocenter(hypocenter_);
        SaveHypocenter(hypocenter_);
    }
    for (const auto& f : kFolderButtons)
        QuakeloomParams::Set(params_.*f.field, "");
}

void CQuakeloomDlg::ApplyParameters() {
    const std::string hypocenter = QuakeloomParams::Get(received_.hypocenterFile);
    if (hypocenter != QuakeloomParams::Get(params_.hypocenterFile)) {
        QuakeloomParams::Set(params_.hypocenterFile, hypocenter);
        if (!LoadHypocenter(hypocenter_)) {
            seismic::SetDefaultHypocenter(hypocenter_);
            SaveHypocenter(hypocenter_);
        }
    }
    for (const auto& f : kFolderButtons) {
        const std::string folder = QuakeloomParams::Get(received_.*f.field);
        if (folder != QuakeloomParams::Get(params_.*f.field)) {
            QuakeloomParams::Set(params_.*f.field, folder);
            qview_.SetItemText(f.edit, folder);
        }
    }
}

void CQuakeloomDlg::OnChooseHypocenter() {
    const auto chosen =
        qview_.ChooseOpenFile(String(5), "xml", QuakeloomParams::Get(params_.hypocenterFile));
    if (!chosen)
        return;
    QuakeloomParams::Set(received_.hypocenterFile, *chosen);
    ApplyParameters();
}

void CQuakeloomDlg::OnChooseFolder(int button) {
    for (const auto& f : kFolderButtons) {
        if (f.button != button)
            continue;
        std::string folder =
            qview_.BrowseFolder(String(10), QuakeloomParams::Get(params_.*f.field));
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        QuakeloomParams::Set(received_.*f.field, folder);
        ApplyParameters();
    }
}

void CQuakeloomDlg::OnCalculate() {
    seismic::CalculationInput in;
    in.stations = stations_;
    in.region = region_;
    in.hypocenter = hypocenter_;
    in.noiseFolder = QuakeloomParams::Get(params_.noiseFolder);
    in.pFolder = QuakeloomParams::Get(params_.pFolder);
    in.sFolder = QuakeloomParams::Get(params_.sFolder);
    in.outputFolder = QuakeloomParams::Get(params_.outputFolder);
    in.biasMinutes = TimeStamp::SystemBiasMinutes();
    qview_.SetBusy(true);
    lastResult_ = seismic::RunCalculation(in, *writer_);
    qview_.SetBusy(false);

    const auto& failures = lastResult_.written.failures;
    if (!lastResult_.refusal.empty()) {
        view_.ShowMessage(String(1), lastResult_.refusal);
    } else if (!failures.empty()) {
        std::string text = "Не удалось записать файлов: " + std::to_string(failures.size()) + ".";
        for (std::size_t i = 0; i < failures.size() && i < 5; ++i)
            text += "\n" + failures[i];
        if (failures.size() > 5)
            text += "\n…";
        view_.ShowMessage(String(1), text);
    }
}
