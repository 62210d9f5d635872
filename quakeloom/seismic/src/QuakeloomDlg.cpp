#include "seismic/QuakeloomDlg.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "dialogbase/WindowMessages.h"
#include "kivipp/kivipp.h"
#include "seismic/SeismicFiles.h"
#include "seismic/TimeStamp.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_settle.h"
#include "velkor/platform/file_write.h"

namespace {

// A message's text as one log line: its paragraphs and lines joined by a blank.
std::string OneLine(std::string text) {
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        const std::size_t end = text.find_first_not_of('\n', at);
        text.replace(at, (end == std::string::npos ? text.size() : end) - at, " ");
    }
    return text;
}

struct FolderButton {
    int button;
    int edit;
    char16_t (QuakeloomParams::*field)[QuakeloomParams::kChars];
    int name;  // the text that names the folder
};

// How often a station, region or hypocentre file that does not parse is read again.
constexpr int kInputsSettlePollMs = 250;

std::string SettleSeconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(velkor::platform::kFileSettleTime)
            .count());
}

constexpr FolderButton kFolderButtons[] = {
    {CQuakeloomDlg::kChooseNoise, CQuakeloomDlg::kNoiseFolder, &QuakeloomParams::noiseFolder, 7},
    {CQuakeloomDlg::kChooseP, CQuakeloomDlg::kPFolder, &QuakeloomParams::pFolder, 8},
    {CQuakeloomDlg::kChooseS, CQuakeloomDlg::kSFolder, &QuakeloomParams::sFolder, 9},
    {CQuakeloomDlg::kChooseOutput, CQuakeloomDlg::kOutputFolder, &QuakeloomParams::outputFolder,
     11},
};

}  // namespace

CQuakeloomDlg::CQuakeloomDlg(IQuakeloomView& view, seismic::Language language)
    : CDialog_Kiv(view, "quakeloom", "quakeloom", 0, false, 0, false, 0),
      qview_(view),
      language_(language) {
    SetParameterBlock(&params_, &received_, sizeof params_);
    QuakeloomParams::Set(params_.programFile, "quakeloom.exe");
    logPrefix_ = String(1);
    SetLogInRussian(language_ == seismic::Language::Russian);
    ippInit();
}

CQuakeloomDlg::~CQuakeloomDlg() {
    OnDestroy();
}

std::string CQuakeloomDlg::ConfigFile(const char* name) {
    return GetDirectory("DirConfig") + name;
}

void CQuakeloomDlg::Warn(const std::string& text) {
    // What the message says goes to the log too, as one line.
    WriteLog(OneLine(text), 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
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

    seismic::LoadFailure failure;
    if (!LoadStations(&failure)) {
        if (!failure.Refused())
            stations_.assign(1, seismic::DefaultStation());
        StandIn(kStationFile, ConfigFile(seismic::kStationFileName), failure,
                [this] { return SaveStations(); });
    }
    failure = {};
    if (!LoadRegion(region_, &failure)) {
        region_ = RegionParams{0.f, 0.f};
        StandIn(kRegionFile, ConfigFile(seismic::kRegionFileName), failure,
                [this] { return SaveRegion(region_); });
    }
    LogStartMessage();
    return true;
}

std::string CQuakeloomDlg::WriteFailure(int error) const {
    if (language_ == seismic::Language::Russian)
        return velkor::platform::WriteErrorInRussian(error);
    return std::strerror(error);
}

void CQuakeloomDlg::StandIn(int item, const std::string& path, const seismic::LoadFailure& failure,
                            const std::function<int()>& writeDefaults, bool settled) {
    if (!settled && (failure.Refused() ||
                     (failure.Damaged() && failure.problem == seismic::FileProblem::None))) {
        // Read whole, but it does not parse or holds a value that cannot be
        // taken: perhaps half of what an editor or a copy is writing now.
        // Nothing is done to it or said of it until it parses or has stayed
        // as it is (JudgeInputs); its defaults stand in meanwhile.
        standIns_[item] = path;
        velkor::platform::FileSettle& settle = settling_[item];
        settle.Clear();
        const velkor::platform::FileStamp stamp = velkor::platform::StampFile(path);
        const seismic::FileRead read = seismic::ReadInputFile(path);
        settle.Settled(stamp, read.bytes.value_or(std::string()));
        view_.SetTimer(kTimerInputsSettle, kInputsSettlePollMs);
        return;
    }
    if (failure.Refused()) {
        // The user's own file with a value to mend: it stays as it is, and
        // "Рассчитать", which reads it again, says the same until it is mended.
        const std::string text = RefusedText(path, failure) +
                                 Pick(
                                     " Он оставлен как есть; расчёт не выполняется, пока файл "
                                     "не исправлен.",
                                     " It is left as it is; no calculation runs until the file "
                                     "is corrected.");
        WriteLog(text, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
        view_.ShowMessage(String(1), text);
        return;
    }
    if (!failure.Damaged()) {
        // A missing file: the defaults are the program's first start. One
        // that cannot be made is said in the log; the defaults serve this run.
        if (const int error = writeDefaults())
            WriteLog(Pick("Файл «", "The file «") + path +
                         Pick("» со значениями по умолчанию не записан: ",
                              "» with default values was not written: ") +
                         WriteFailure(error) + ".",
                     1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
        return;
    }
    standIns_[item] = path;
    // No regular file (also behind a link), one that cannot be read or one
    // far too large: said now, and left as it is.
    struct stat st {};
    const bool notRegular = failure.problem == seismic::FileProblem::NotRegular ||
                            (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
    std::string text = Pick("Файл «", "The file «") + path +
                       Pick("» не удалось прочитать: ", "» could not be read: ") +
                       seismic::DescribeFailure(failure, language_) + ".\n\n" +
                       (notRegular ? Pick("Это не обычный файл, поэтому он оставлен как есть.",
                                          "It is not a regular file, so it was left as it is.")
                                   : Pick("Он оставлен как есть.", "It was left as it is.")) +
                       Pick(" Расчёт не выполняется, пока файл не исправлен.",
                            " No calculation runs until the file is corrected.");
    WriteLog(OneLine(text), 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
    view_.ShowMessage(String(1), text);
}

std::vector<int> CQuakeloomDlg::Settling() const {
    std::vector<int> items;
    for (const auto& [item, settle] : settling_)
        items.push_back(item);
    return items;
}

void CQuakeloomDlg::OnTimerHook(int id) {
    if (id == kTimerInputsSettle)
        JudgeInputs();
}

bool CQuakeloomDlg::TakeInput(int item, seismic::LoadFailure& failure) {
    if (item == kStationFile) {
        std::vector<SeismicStation> stations;
        const std::string path = ConfigFile(seismic::kStationFileName);
        if (!seismic::LoadStations(path, stations, &failure))
            return false;
        stations_ = std::move(stations);
        qview_.SetItemText(kStationFile, path);
        return true;
    }
    if (item == kRegionFile) {
        RegionParams region = region_;
        if (!LoadRegion(region, &failure))
            return false;
        region_ = region;
        return true;
    }
    return LoadHypocenter(hypocenter_, &failure);
}

void CQuakeloomDlg::JudgeInputs() {
    for (auto it = settling_.begin(); it != settling_.end();) {
        const int item = it->first;
        const std::string path = standIns_[item];
        // Stamped before it is read: a write while it is read shows as a
        // change at the next look.
        const velkor::platform::FileStamp stamp = velkor::platform::StampFile(path);
        seismic::LoadFailure failure;
        if (TakeInput(item, failure)) {
            standIns_.erase(item);
            it = settling_.erase(it);
            continue;
        }
        if (failure.Damaged() && failure.problem != seismic::FileProblem::None) {
            // No file to wait for any more: said as at the start.
            it = settling_.erase(it);
            standIns_.erase(item);
            StandIn(
                item, path, failure, [] { return 0; }, true);
            continue;
        }
        // Still not taken (or gone for now): judged once it stays so.
        const seismic::FileRead read = seismic::ReadInputFile(path);
        if (!it->second.Settled(stamp, read.bytes.value_or(std::string()))) {
            ++it;
            continue;
        }
        it = settling_.erase(it);
        if (failure.Refused()) {
            // Whole, with a value the user mends: said, and left as it is.
            standIns_.erase(item);
            StandIn(
                item, path, failure, [] { return 0; }, true);
            continue;
        }
        if (!read.bytes) {
            // Gone for the whole settle time: a first start's defaults.
            standIns_.erase(item);
            StandIn(
                item, path, failure,
                [this, item]() -> int {
                    if (item == kStationFile) {
                        stations_.assign(1, seismic::DefaultStation());
                        return SaveStations();
                    }
                    if (item == kRegionFile) {
                        region_ = RegionParams{0.f, 0.f};
                        return SaveRegion(region_);
                    }
                    seismic::SetDefaultHypocenter(hypocenter_);
                    return SaveHypocenter(hypocenter_);
                },
                true);
            continue;
        }
        // Damaged. It stays where it is (a writer that only paused goes on
        // writing that file, and the user mends it there); a copy is kept.
        std::string target = velkor::platform::FileBehindLinks(path);
        if (target.empty())
            target = path;
        struct stat st {};
        const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
        const std::string copy =
            velkor::platform::CopyToFreeName(target, ".damaged", *read.bytes, mode);
        const int error = copy.empty() ? errno : 0;
        std::string text = Pick("Файл «", "The file «") + path +
                           Pick("» не удалось прочитать: ", "» could not be read: ") +
                           seismic::DescribeFailure(failure, language_) +
                           Pick(", и он не менялся ", ", and it has not changed for ") +
                           SettleSeconds() + Pick(" с.\n\n", " s.\n\n");
        if (!copy.empty())
            text +=
                Pick("Его копия сохранена под именем «", "A copy of it was kept as «") + copy +
                Pick("», сам файл оставлен как есть.", "», and the file itself was left as it is.");
        else
            text += Pick("Копию сохранить не удалось: ", "No copy of it could be kept: ") +
                    WriteFailure(error != 0 ? error : EIO) +
                    Pick("; файл оставлен как есть.", "; the file was left as it is.");
        text += Pick(" Расчёт не выполняется, пока файл не исправлен.",
                     " No calculation runs until the file is corrected.");
        WriteLog(OneLine(text), 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
        view_.ShowMessage(String(1), text);
    }
    if (settling_.empty())
        view_.KillTimer(kTimerInputsSettle);
}

std::string CQuakeloomDlg::RefusedText(const std::string& path,
                                       const seismic::LoadFailure& failure) const {
    return Pick("Файл «", "The file «") + path + Pick("» не принят: ", "» is not taken: ") +
           seismic::DescribeFailure(failure, language_) + ".";
}

std::vector<std::pair<std::size_t, std::size_t>> CQuakeloomDlg::BlockFields() const {
    constexpr std::size_t kPath = sizeof(QuakeloomParams::hypocenterFile);
    return {{offsetof(QuakeloomParams, programFile), sizeof(QuakeloomParams::programFile)},
            {offsetof(QuakeloomParams, unused), sizeof(QuakeloomParams::unused)},
            {offsetof(QuakeloomParams, hypocenterFile), kPath},
            {offsetof(QuakeloomParams, noiseFolder), kPath},
            {offsetof(QuakeloomParams, pFolder), kPath},
            {offsetof(QuakeloomParams, sFolder), kPath},
            {offsetof(QuakeloomParams, outputFolder), kPath}};
}

void CQuakeloomDlg::OnConfigFileKeptAside(const std::string& aside, const ConfigFileFault& fault) {
    view_.ShowMessage(String(1), ConfigFileKeptAsideText(ConfigPath(), aside, fault, BlockLength(),
                                                         language_ == seismic::Language::Russian));
}

bool CQuakeloomDlg::LoadStations(seismic::LoadFailure* failure) {
    const std::string path = ConfigFile(seismic::kStationFileName);
    if (!seismic::LoadStations(path, stations_, failure))
        return false;
    qview_.SetItemText(kStationFile, path);
    return true;
}

int CQuakeloomDlg::SaveStations() {
    const std::string path = ConfigFile(seismic::kStationFileName);
    int error = 0;
    if (seismic::SaveStations(path, stations_, &error))
        qview_.SetItemText(kStationFile, path);
    return error;
}

bool CQuakeloomDlg::LoadRegion(RegionParams& region, seismic::LoadFailure* failure) {
    const std::string path = ConfigFile(seismic::kRegionFileName);
    if (!seismic::LoadRegion(path, region, failure))
        return false;
    qview_.SetItemText(kRegionFile, path);
    return true;
}

int CQuakeloomDlg::SaveRegion(const RegionParams& region) {
    const std::string path = ConfigFile(seismic::kRegionFileName);
    int error = 0;
    if (seismic::SaveRegion(path, region, &error))
        qview_.SetItemText(kRegionFile, path);
    return error;
}

bool CQuakeloomDlg::LoadHypocenter(HypocenterParams& hypocenter, seismic::LoadFailure* failure) {
    const std::string path = QuakeloomParams::Get(params_.hypocenterFile);
    std::string warning;
    if (!seismic::LoadHypocenter(
            path, hypocenter, [&warning](const std::string& t) { warning = t; }, language_,
            failure))
        return false;
    magnitudeWarning_ = warning;
    if (!warning.empty())
        Warn(warning);
    standIns_.erase(kHypocenterFile);
    qview_.SetItemText(kHypocenterFile, path);
    return true;
}

void CQuakeloomDlg::LoadOrDefaultHypocenter() {
    settling_.erase(kHypocenterFile);  // the file read again is the one in use now
    if (settling_.empty())
        view_.KillTimer(kTimerInputsSettle);
    seismic::LoadFailure failure;
    if (LoadHypocenter(hypocenter_, &failure))
        return;
    seismic::SetDefaultHypocenter(hypocenter_);
    StandIn(kHypocenterFile, QuakeloomParams::Get(params_.hypocenterFile), failure,
            [this] { return SaveHypocenter(hypocenter_); });
}

int CQuakeloomDlg::SaveHypocenter(const HypocenterParams& hypocenter) {
    const std::string path = QuakeloomParams::Get(params_.hypocenterFile);
    int error = 0;
    if (seismic::SaveHypocenter(path, hypocenter, &error))
        qview_.SetItemText(kHypocenterFile, path);
    return error;
}

void CQuakeloomDlg::SetDefaultParameters() {
    QuakeloomParams::Set(params_.hypocenterFile, ConfigFile(seismic::kHypocenterFileName));
    LoadOrDefaultHypocenter();
    for (const auto& f : kFolderButtons)
        QuakeloomParams::Set(params_.*f.field, "");
}

bool CQuakeloomDlg::PathFits(const std::string& path, int field_text) {
    if (QuakeloomParams::Fits(path))
        return true;
    const std::string limit = std::to_string(QuakeloomParams::kChars - 1);
    const std::string text = Pick("Путь длиннее ", "A path longer than ") + limit +
                             Pick(" символов не принят (", " characters is not taken (") +
                             String(field_text) + "): " + path;
    WriteLog(text, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
    view_.ShowMessage(String(1), text);
    return false;
}

void CQuakeloomDlg::ApplyParameters() {
    // A path that fills its whole field came without its end: it is not
    // taken, the one in use stays.
    std::string hypocenter = QuakeloomParams::Get(received_.hypocenterFile);
    if (!PathFits(hypocenter, 4))
        hypocenter = QuakeloomParams::Get(params_.hypocenterFile);
    if (hypocenter != QuakeloomParams::Get(params_.hypocenterFile)) {
        if (ApplyingFileChange())
            NoteOutsideChange(4, QuakeloomParams::Get(params_.hypocenterFile), hypocenter);
        else
            outsideChanges_.erase(4);  // the user's choice, or the host's
        QuakeloomParams::Set(params_.hypocenterFile, hypocenter);
        standIns_.erase(kHypocenterFile);  // the damaged one is no longer in use
        LoadOrDefaultHypocenter();
    }
    for (const auto& f : kFolderButtons) {
        const std::string folder = QuakeloomParams::Get(received_.*f.field);
        if (!PathFits(folder, f.name))
            continue;
        if (folder != QuakeloomParams::Get(params_.*f.field)) {
            if (ApplyingFileChange())
                NoteOutsideChange(f.name, QuakeloomParams::Get(params_.*f.field), folder);
            else
                outsideChanges_.erase(f.name);
            QuakeloomParams::Set(params_.*f.field, folder);
            qview_.SetItemText(f.edit, folder);
            // Results a killed run left half in place there are finished
            // before anyone reads them (at the start, or on choosing it).
            if (f.edit == kOutputFolder)
                TellInterrupted(folder, seismic::OutputSet::FinishInterrupted(folder));
        }
    }
}

void CQuakeloomDlg::NoteOutsideChange(int fieldText, const std::string& was,
                                      const std::string& now) {
    const auto shown = [this](const std::string& path) {
        return path.empty() ? std::string(Pick("(не выбрано)", "(none)")) : "«" + path + "»";
    };
    WriteLog(Pick("Файл параметров «", "The parameter file «") + ConfigPath() +
                 Pick("» изменён другой программой: ", "» was changed by another program: ") +
                 String(fieldText) + Pick(": было ", ": it was ") + shown(was) +
                 Pick(", стало ", ", it is ") + shown(now) + ".",
             4, kCodeInfo, 0, 0);
    // Since the user last calculated or chose it: the first value counts.
    auto [it, fresh] = outsideChanges_.try_emplace(fieldText, OutsideChange{was, now});
    if (!fresh)
        it->second.now = now;
    if (it->second.now == it->second.was)
        outsideChanges_.erase(it);
}

bool CQuakeloomDlg::OutsideChangesAgreed() {
    if (outsideChanges_.empty())
        return true;
    const auto shown = [this](const std::string& path) {
        return path.empty() ? std::string(Pick("(не выбрано)", "(none)")) : "«" + path + "»";
    };
    std::string text = Pick(
                           "Пока окно было открыто, другая программа (например, ещё одно окно "
                           "Quakeloom) изменила файл параметров «",
                           "While the window was open, another program (another Quakeloom "
                           "window, for one) changed the parameter file «") +
                       ConfigPath() + "»:";
    for (const auto& [field, change] : outsideChanges_)
        text += "\n" + std::string(String(field)) + Pick(": было ", ": it was ") +
                shown(change.was) + Pick(", стало ", ", it is ") + shown(change.now) + ".";
    if (outsideChanges_.count(11) != 0)
        text += Pick("\n\nРезультаты расчёта заменят файлы в папке «",
                     "\n\nThe results will replace the files in the folder «") +
                QuakeloomParams::Get(params_.outputFolder) + "».";
    text += Pick("\n\nРассчитать с этими параметрами?", "\n\nCalculate with these parameters?");
    if (!view_.AskYesNo(String(1), text))
        return false;
    outsideChanges_.clear();
    return true;
}

void CQuakeloomDlg::TellInterrupted(const std::string& folder, const seismic::InterruptedSet& set) {
    if (!set.found || (set.placed == 0 && set.failures.empty()))
        return;
    std::string text =
        Pick("Расчёт, прерванный, когда его результаты ставились на место в папке «",
             "A calculation ended while its results were put in place in the folder «") +
        folder +
        Pick("», завершён: на место поставлено файлов: ", "» was finished: files put in place: ") +
        std::to_string(set.placed) + ".";
    if (set.failures.empty()) {
        WriteLog(text, 4, kCodeInfo, 0, 0);
        return;
    }
    text += Pick(" Не удалось поставить на место: ", " Files that could not be put in place: ");
    for (std::size_t i = 0; i < set.failures.size() && i < 5; ++i)
        text += (i == 0 ? "" : "; ") + seismic::DescribeWriteFailure(set.failures[i], language_);
    if (set.failures.size() > 5)
        text += Pick("; и ещё ", "; and ") + std::to_string(set.failures.size() - 5) +
                Pick("", " more");
    text += Pick(". Рядом с ними остались файлы прежнего расчёта; рассчитайте заново.",
                 ". Files of the earlier calculation remain beside them; calculate again.");
    WriteLog(text, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
    view_.ShowMessage(String(1), text);
}

void CQuakeloomDlg::OnChooseHypocenter() {
    const auto chosen =
        qview_.ChooseOpenFile(String(5), "xml", QuakeloomParams::Get(params_.hypocenterFile));
    if (!chosen || !PathFits(*chosen, 4))
        return;
    if (*chosen == QuakeloomParams::Get(params_.hypocenterFile)) {
        // The same file chosen again is read again: it may have been edited.
        standIns_.erase(kHypocenterFile);
        LoadOrDefaultHypocenter();
        return;
    }
    // Another file chosen by mistake (the station file, a text) holds no
    // hypocentre: it is not taken, nor kept aside as a damaged hypocentre;
    // the one in use stays, and the message says which.
    HypocenterParams probe = hypocenter_;
    seismic::LoadFailure failure;
    if (!seismic::LoadHypocenter(*chosen, probe, nullptr, language_, &failure) &&
        (failure.refusal == seismic::Refusal::NoHypocenter ||
         (failure.notXml && !failure.Refused()))) {
        const std::string text =
            RefusedText(*chosen, failure) +
            Pick(" Используется прежний файл гипоцентра «", " The hypocenter file in use stays «") +
            QuakeloomParams::Get(params_.hypocenterFile) + "».";
        WriteLog(text, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
        view_.ShowMessage(String(1), text);
        return;
    }
    QuakeloomParams::Set(received_.hypocenterFile, *chosen);
    outsideChanges_.erase(4);  // the user's own choice
    ApplyReceived();
}

void CQuakeloomDlg::OnChooseFolder(int button) {
    for (const auto& f : kFolderButtons) {
        if (f.button != button)
            continue;
        std::string folder =
            qview_.BrowseFolder(String(10), QuakeloomParams::Get(params_.*f.field));
        if (folder.empty())
            return;  // cancelled: the folder stays
        if (folder.back() != '/')
            folder += '/';
        // Cut, the path would name its parent: nothing is changed.
        if (!PathFits(folder, f.name))
            return;
        QuakeloomParams::Set(received_.*f.field, folder);
        outsideChanges_.erase(f.name);  // the user's own choice, also of the same folder
        ApplyReceived();
    }
}

bool CQuakeloomDlg::ReadInputsAgain() {
    std::vector<SeismicStation> stations;
    RegionParams region = region_;
    HypocenterParams hypocenter = hypocenter_;
    const std::string stationPath = ConfigFile(seismic::kStationFileName);
    const std::string regionPath = ConfigFile(seismic::kRegionFileName);
    const std::string hypocenterPath = QuakeloomParams::Get(params_.hypocenterFile);
    seismic::LoadFailure failure;
    std::string path = stationPath;
    bool read = seismic::LoadStations(path, stations, &failure);
    if (read) {
        path = regionPath;
        read = seismic::LoadRegion(path, region, &failure);
    }
    std::string warning;
    if (read) {
        path = hypocenterPath;
        read = seismic::LoadHypocenter(
            path, hypocenter, [&warning](const std::string& t) { warning = t; }, language_,
            &failure);
    }
    if (!read) {
        // Left as it is, whatever is wrong with it: it may be in the middle
        // of an edit.
        const std::string text =
            Pick("Расчёт не выполнен. ", "No calculation. ") + RefusedText(path, failure);
        WriteLog(text, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
        view_.ShowMessage(String(1), text);
        return false;
    }
    // A magnitude cut to the scale was told when the file was read; again
    // only when the file says something new. The warning holds the number as
    // the file gives it: 15 after 12.5 is new, though both are taken as 9.
    const auto& h = hypocenter_;
    if (!warning.empty() && (warning != magnitudeWarning_ || hypocenter.Latitude != h.Latitude ||
                             hypocenter.Longitude != h.Longitude ||
                             hypocenter.Altitude != h.Altitude || hypocenter.Time != h.Time))
        Warn(warning);
    magnitudeWarning_ = warning;
    stations_ = std::move(stations);
    region_ = region;
    hypocenter_ = hypocenter;
    qview_.SetItemText(kStationFile, stationPath);
    qview_.SetItemText(kRegionFile, regionPath);
    qview_.SetItemText(kHypocenterFile, hypocenterPath);
    return true;
}

void CQuakeloomDlg::OnCalculate() {
    // Right after the start the parameters read from the file wait for their
    // timer: the calculation takes them, however soon it is asked for.
    TakePendingParameters();
    // What another window put in the parameter file meanwhile is the user's
    // to agree to before anything is written there.
    if (!OutsideChangesAgreed())
        return;
    // The files are read as they are now; one that defaults stand in for is
    // taken once it parses, and refused with its reason until then.
    if (!ReadInputsAgain())
        return;
    standIns_.clear();
    settling_.clear();
    view_.KillTimer(kTimerInputsSettle);
    seismic::CalculationInput in;
    in.stations = stations_;
    in.region = region_;
    in.hypocenter = hypocenter_;
    in.noiseFolder = QuakeloomParams::Get(params_.noiseFolder);
    in.pFolder = QuakeloomParams::Get(params_.pFolder);
    in.sFolder = QuakeloomParams::Get(params_.sFolder);
    in.outputFolder = QuakeloomParams::Get(params_.outputFolder);
    in.biasMinutes = TimeStamp::SystemBiasMinutes();
    in.language = language_;
    qview_.SetBusy(true);
    lastResult_ = seismic::RunCalculation(in, *writer_);
    qview_.SetBusy(false);
    TellInterrupted(in.outputFolder, lastResult_.interrupted);

    // What stopped the calculation, or the files that kept its results from
    // being put in place: in the window, and as one line in the log.
    const auto& failures = lastResult_.written.failures;
    std::string text = lastResult_.refusal, line = lastResult_.refusal;
    constexpr std::size_t kNamed = 5;
    const auto more = [this](std::size_t count) {
        return Pick("и ещё ", "and ") + std::to_string(count) + Pick("", " more");
    };
    if (!failures.empty()) {
        const std::string head =
            Pick("Не удалось записать файлов: ", "Files that could not be written: ") +
            std::to_string(failures.size()) + ".";
        std::string list, joined;
        for (std::size_t i = 0; i < failures.size() && i < kNamed; ++i) {
            const std::string one = seismic::DescribeWriteFailure(failures[i], language_);
            list += "\n" + one;
            joined += (i == 0 ? " " : "; ") + one;
        }
        if (failures.size() > kNamed) {
            list += "\n" + more(failures.size() - kNamed);
            joined += "; " + more(failures.size() - kNamed);
        }
        // The earlier files are spoken of only where there were any.
        const std::string kept =
            !lastResult_.written.earlierKept ? Pick("Результаты расчёта записаны не полностью.",
                                                    "The results were written only in part.")
            : lastResult_.hadEarlierResults
                ? Pick("Результаты расчёта не записаны, прежние файлы оставлены как были.",
                       "The results were not written; the earlier files were kept as they were.")
                : Pick("Результаты расчёта не записаны.", "The results were not written.");
        // The list is a sentence of its own in the log line.
        text = head + list + "\n\n" + kept + (text.empty() ? "" : "\n\n" + text);
        line = head + joined + ". " + kept + (line.empty() ? "" : " " + line);
    }
    // Folders of an earlier calculation beside the new results would be
    // taken for this one's: named, and left to the user.
    const auto& others = lastResult_.foldersNotWritten;
    if (text.empty() && !others.empty()) {
        constexpr std::size_t kListed = 20;
        std::string names;
        for (std::size_t i = 0; i < others.size() && i < kListed; ++i)
            names += (i == 0 ? "«" : ", «") + others[i] + "»";
        if (others.size() > kListed)
            names += ", " + more(others.size() - kListed);
        text = Pick("Расчёт выполнен. В папке «", "The calculation is done. The folder «") +
               QuakeloomParams::Get(params_.outputFolder) +
               Pick("» остались папки, которые этот расчёт не записывал: ",
                    "» also holds folders this calculation did not write: ") +
               names +
               Pick(".\n\nИх сигналы не относятся к этому расчёту. Программа их не удаляет.",
                    ".\n\nTheir signals are not of this calculation. The program does not delete "
                    "them.");
        WriteLog(OneLine(text), 4, kCodeInfo, 0, 0);
        view_.ShowMessage(String(1), text);
        return;
    }
    if (text.empty())
        return;
    WriteLog(line, 1, kCodeFileAccess, 0, dialogbase::WM_PROGRAM_NOTIFY);
    view_.ShowMessage(String(1), text);
}
