/*
 * Runs one function module at a time over a Modbus line on a worker thread and lets callers start,
 * interrupt and query it. A caller builds a module in StartProcess, parks it in module_ and sets
 * processState_ to StartRequested. ExchangeLoop turns that into Running, takes each request from
 * the module, sends it through the Modbus or hidden-protocol package manager, and feeds the
 * exchange info and the answer back. A process ends when FillRequest returns a negative value, or
 * through StopRequested, which Interrupt, a new start, a lost line or StopWorker sets. Callers
 * wait on waitCv_, which Signal wakes after each state change.
 */
#include "buscore/masters/ModbusMaster.h"

#include <sys/prctl.h>

#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/SlaveFinder.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/clock.h"

namespace {

using namespace std::chrono_literals;
using velkor::platform::Clock;
using velkor::platform::SleepMs;

// Safety net of idle waits; every state change wakes the waiter at once.
constexpr auto kIdleWait = 1000ms;
// Slice of a caller's wait: short, so that a virtual clock moves little.
constexpr auto kCallerSlice = 10ms;
// Pause the worker makes after a process first turns Running, before its first request; a stop or
// the state leaving Running cuts it short.
constexpr auto kStartDelay = 100ms;
// Milliseconds the worker sleeps for a LocalPause request instead of sending anything on the line.
constexpr double kLocalPauseMs = 20;
// Milliseconds the worker sleeps after each exchange before it asks for the next request.
constexpr double kBetweenExchangesMs = 1;

// The worker's waits are the line's timing rules (a request's transmit time,
// the silent interval, the step between exchanges): the kernel is asked not
// to lengthen each of them by its default slack of 50 us.
void KeepTimersTight() {
    // The slack is given in nanoseconds and applies only to the calling thread, so only the
    // worker's timers are tightened.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Maps a module kind to the log suffix written when its process is interrupted. Diagnosticians and
// the register reader get an ending wording instead. The slave finder falls to the empty default
// here and gets its own text in FinishProcess, as does any other unlisted kind.
std::string InterruptionText(std::uint8_t kind) {
    switch (kind) {
        case ModuleKind::ErrorReader:
            return ": прерывание чтения лога ошибок";
        case ModuleKind::FirmwareUpdater:
            return ": прерывание обновления ПО";
        case ModuleKind::DeviceMarker:
            return ": прерывание процесса выделения/сброса выделения устройств";
        case ModuleKind::DeviceRestarter:
            return ": прерывание рестарта устройств";
        case ModuleKind::DescriptionReader:
            return ": прерывание чтения описателей настроек";
        case ModuleKind::HiddenProtocolInitializer:
            return ": прерывание процесса инициализации устройств";
        case ModuleKind::ConfigurationWriter:
            return ": прерывание изменения конфигурации устройств";
        case ModuleKind::DataExchangeDiagnostician:
        case ModuleKind::LineSynchronizationDiagnostician:
        case ModuleKind::NetSynchronizationDiagnostician:
        case ModuleKind::DataQualityDiagnostician:
            return ": окончание диагностики";
        case ModuleKind::RegisterReader:
            return ": окончание чтения регистров";
        default:
            return "";
    }
}

}  // namespace

CModbusMaster::CModbusMaster() = default;

// The worker is stopped and joined first, so nothing else touches module_ or the slaves while they
// are released. Modules are built over raw device pointers from DevicesOf, so the module goes
// before the own device and the slaves.
CModbusMaster::~CModbusMaster() {
    StopWorker();
    {
        std::lock_guard lock(moduleMutex_);
        module_.reset();
    }
    {
        std::lock_guard lock(slaveMutex_);
        ownDevice_.reset();
    }
    ClearSlaves();
}

// Does nothing while a worker thread exists. Otherwise it clears the stop flag and starts a thread
// that tightens its timers and runs ExchangeLoop until stop_ turns negative.
void CModbusMaster::StartWorker() {
    if (worker_.joinable())
        return;
    stop_.store(0);
    worker_ = std::thread([this] {
        KeepTimersTight();
        ExchangeLoop();
    });
}

// Sets stop_ to -1 and wakes every waiter: the exchange event, a module's own wait through Cancel,
// and waitCv_. Only then does it join, so a worker blocked in any of these returns. Without a
// worker it returns right after the wake-ups.
void CModbusMaster::StopWorker() {
    stop_.store(-1);
    exchangeWake_.Set();
    CancelRunningModule();
    Signal();
    if (!worker_.joinable())
        return;
    worker_.join();
    // A process the worker left behind ends here, as an interruption would
    // end it, so that its results are applied and its lines are not lost
    // with the master.
    switch (processState_.load()) {
        case ProcessState::Running:
            // With the line gone, the process ends as lost. Otherwise it becomes an interruption,
            // so that FinishProcess runs with interrupted set and the results are applied.
            if (!IsActive() || LinkLost()) {
                EndForLostLine();
            } else {
                interruptRequested_.store(true);
                processState_.store(ProcessState::StopRequested);
            }
            // Runs the StopRequested step on this thread, because the joined worker can no longer
            // do it.
            StepProcessState();
            break;
        case ProcessState::StopRequested:
            StepProcessState();
            break;
        default:
            break;
    }
}

// True while the master is stopping or the current process is being stopped; the worker checks it
// after a module has filled its request.
bool CModbusMaster::StopRequested() const {
    return stop_.load() < 0 || processState_.load() == ProcessState::StopRequested;
}

void CModbusMaster::Signal() {
    // Taking the mutex orders the change before a waiter's next predicate check.
    { std::lock_guard lock(waitMutex_); }
    waitCv_.notify_all();
}

// Lets a module stuck in its own wait return at once; the lock keeps module_ from being swapped
// during the call.
void CModbusMaster::CancelRunningModule() {
    std::lock_guard lock(moduleMutex_);
    if (module_)
        module_->Cancel();
}

// Waits on waitCv_ through the platform clock, so a virtual clock can drive the timeout; it
// returns early once ready holds.
bool CModbusMaster::WaitForEvent(std::chrono::nanoseconds timeout,
                                 const std::function<bool()>& ready) {
    std::unique_lock lock(waitMutex_);
    return Clock().WaitFor(waitCv_, lock, timeout, ready);
}

// Blocks a caller until processState_ leaves the given state, which returns Done, or until the
// master stops or goes inactive, which returns MasterInactive. Each wait lasts at most
// kCallerSlice, so a missed notification costs at most 10 ms.
int CModbusMaster::WaitWhileState(std::uint8_t state) {
    for (;;) {
        if (processState_.load() != state)
            return Result::Done;
        if (stop_.load() < 0 || !IsActive())
            return Result::MasterInactive;
        WaitForEvent(kCallerSlice, [&] {
            return processState_.load() != state || stop_.load() < 0 || !IsActive();
        });
    }
}

// Prefixes the text with the master's display name and adds it to the log; callers pass text that
// starts with ": ".
void CModbusMaster::LogMaster(std::string_view text) {
    std::string line = "Мастер " + GetDisplayName();
    line.append(text);
    AddLog(std::move(line));
}

// Stores the state without logging and without raising activationChanged_, but still wakes
// waiters.
void CModbusMaster::StoreActivationState(std::uint8_t state) {
    activation_.store(state);
    Signal();
}

void CModbusMaster::SetActivationState(std::uint8_t state) {
    // exchange returns the previous value, so a repeated state is ignored; only a real change logs
    // and raises activationChanged_. Any state other than Deactivated or Activating is logged as
    // activated.
    if (activation_.exchange(state) == state)
        return;
    switch (state) {
        case ActivationState::Deactivated:
            LogMaster(": деактивирован");
            break;
        case ActivationState::Activating:
            LogMaster(": активируется");
            break;
        default:
            LogMaster(": активирован");
            break;
    }
    activationChanged_.store(1);
    Signal();
}

int CModbusMaster::GetLinkText(std::string& out) {
    out.clear();
    return Result::NoLinkText;
}

// ---- worker ----

int CModbusMaster::ExchangeLoop() {
    // The request, answer and info objects live across passes, so a request's kind is reset to
    // NoRequest wherever it must not be sent again.
    ExchangePackage request;
    ExchangePackage answer;
    modbus::diagnostic::CExchangeInfo info;
    // Runs until StopWorker sets stop_ negative. Each pass steps the process state and then
    // handles at most one request.
    while (stop_.load() >= 0) {
        if (!IsActive()) {
            // The line went away under a process (a caller's Close interrupts
            // it first): it ends here, with its lines, instead of waiting
            // without end for a line that may never come back.
            if (processState_.load() == ProcessState::Running)
                EndForLostLine();
            // An earlier or just-made stop is finished here, because the active branch below is
            // not reached while the line is down.
            if (processState_.load() == ProcessState::StopRequested)
                StepProcessState();
            // Idles until the line is active again or the master stops; kIdleWait bounds the wait
            // if a wake-up is missed.
            WaitForEvent(kIdleWait, [&] { return stop_.load() < 0 || IsActive(); });
            continue;
        }
        // Comparing the state before and after the step catches the pass in which StartRequested
        // becomes Running.
        const std::uint8_t before = processState_.load();
        StepProcessState();
        const std::uint8_t after = processState_.load();
        if (after != before && after == ProcessState::Running) {
            WaitForEvent(kStartDelay, [&] {
                return stop_.load() < 0 || processState_.load() != ProcessState::Running;
            });
        }
        ProcessStepped(after);

        // A package the module did not fill is forgotten, so that a kept local
        // pause never reaches the next module as a stale answer.
        if (NextRequest(request) < 0)
            request.kind = ModuleKind::NoRequest;

        // Nothing to send: the worker sleeps until the state changes, a stop or start is asked
        // for, the line goes inactive or the master stops.
        if (request.kind == ModuleKind::NoRequest) {
            const std::uint8_t seen = processState_.load();
            WaitForEvent(kIdleWait, [&] {
                const std::uint8_t now = processState_.load();
                return stop_.load() < 0 || !IsActive() || now != seen ||
                       now == ProcessState::StopRequested || now == ProcessState::StartRequested;
            });
            continue;
        }
        // A local pause sends nothing. After kLocalPauseMs the request itself goes back to the
        // module as its answer, unless a stop came in meanwhile.
        if (request.kind == ModuleKind::LocalPause) {
            SleepMs(kLocalPauseMs);
            if (processState_.load() != ProcessState::StopRequested)
                DeliverAnswer(request);
            continue;
        }

        // A stop asked for while the module filled its request: nothing goes out.
        if (StopRequested()) {
            request.kind = ModuleKind::NoRequest;
            continue;
        }

        // Hidden-protocol initialisation uses hiddenManager_; every other request goes through
        // modbusManager_.
        CPackageManager* manager = request.kind == ModuleKind::HiddenProtocolInitializer
                                       ? static_cast<CPackageManager*>(hiddenManager_.get())
                                       : modbusManager_.get();
        if (manager != nullptr) {
            Exchange(*manager, request, answer, info);
        } else {
            // No codec for this request on this line: a port failure.
            answer.Clear();
            answer.reg = request.reg;
            answer.keepKind = request.keepKind;
            info.Begin(request.address, request.function, 0);
            info.End(0, ExchangeResult::PortFailure, 0);
        }
        // Each exchange reaches the diagnostic first and then the listener. The listener is called
        // under listenerMutex_, so SetExchangeListener cannot replace it in the middle of a call.
        HandToDiagnostic(info);
        {
            std::lock_guard lock(listenerMutex_);
            if (listener_)
                listener_(info);
        }
        // A lost line fails every request left: the process is stopped here,
        // and the module never hears of this exchange (it would log it as
        // one more failure). The next step ends it as interrupted.
        if (LinkLost())
            EndForLostLine();
        // A module being stopped keeps what it had when the stop was asked for.
        if (processState_.load() != ProcessState::StopRequested) {
            if (module_)
                module_->OnExchangeInfo(info);
            // A raw stream may outgrow the answer's data: the module gets it whole.
            if (manager != nullptr && manager == hiddenManager_.get() && module_) {
                const auto& received = hiddenManager_->Received();
                module_->OnReceivedBytes(received.data(), received.size());
            }
            DeliverAnswer(answer);
        }
        request.kind = ModuleKind::NoRequest;
        // Spaces exchanges by kBetweenExchangesMs; the tight timer slack keeps this short sleep
        // close to 1 ms.
        SleepMs(kBetweenExchangesMs);
    }
    return 0;
}

// Moves the process one step. A StopRequested process is finished and dropped, and the state
// returns to Idle. A StartRequested one becomes Running if a module is parked, otherwise Idle.
// Running and Idle are left alone. It is called by the worker, and by StopWorker once the worker
// is joined.
void CModbusMaster::StepProcessState() {
    switch (processState_.load()) {
        case ProcessState::StopRequested: {
            // Results and the interruption log come only when an interruption was asked for.
            // StartProcess clears interruptRequested_ before its own stop, so the old module is
            // dropped without FinishProcess.
            if (interruptRequested_.exchange(false) && module_)
                FinishProcess(true);
            // lineLost_ is cleared on every stop, so it marks only the process it was set for;
            // lastEnd_ is recorded only when a module was there.
            const bool lost = lineLost_.exchange(false);
            if (module_)
                lastEnd_.store(lost ? ProcessEnd::LineLost : ProcessEnd::Interrupted);
            SetRegisterStore(nullptr);
            // The module is taken out under the lock but destroyed outside it, after
            // EndAddressInitialization has seen it.
            std::unique_ptr<CFunctionModule> old;
            {
                std::lock_guard lock(moduleMutex_);
                old = std::move(module_);
            }
            if (old && old->GetKind() == ModuleKind::HiddenProtocolInitializer)
                EndAddressInitialization(old.get());
            old.reset();
            // Idle is stored last, so a waiting caller wakes only after the old module is gone.
            processState_.store(ProcessState::Idle);
            Signal();
            break;
        }
        case ProcessState::StartRequested: {
            bool has = false;
            {
                std::lock_guard lock(moduleMutex_);
                has = module_ != nullptr;
            }
            std::uint8_t expected = ProcessState::StartRequested;
            // The compare_exchange keeps a withdrawal a caller made after the load: once the state
            // is no longer StartRequested, nothing changes.
            processState_.compare_exchange_strong(expected,
                                                  has ? ProcessState::Running : ProcessState::Idle);
            Signal();
            break;
        }
        default:
            break;
    }
}

// Asks the running module for its next request. Returns -1 when there is no running process, no
// module, or the module is not ready. A non-negative FillRequest result passes straight through. A
// negative one means the module has finished: its results are applied, the follow-up actions run,
// the module is dropped and the state moves to Idle.
int CModbusMaster::NextRequest(ExchangePackage& package) {
    if (processState_.load() != ProcessState::Running || !module_ || !module_->IsReady()) {
        return -1;
    }
    const int r = module_->FillRequest(package);
    if (r >= 0)
        return r;

    // Ended by itself; this holds even when a stop has just been asked for.
    FinishProcess(false);
    lastEnd_.store(ProcessEnd::Done);
    const std::uint8_t kind = module_->GetKind();
    if (kind == ModuleKind::HiddenProtocolInitializer)
        EndAddressInitialization(module_.get());
    if (kind == ModuleKind::ConfigurationWriter)
        AfterConfigurationWrite();
    SetRegisterStore(nullptr);
    {
        std::lock_guard lock(moduleMutex_);
        module_.reset();
    }
    std::uint8_t expected = ProcessState::Running;
    // Fails only when a stop came in the meantime; the next step then settles it.
    processState_.compare_exchange_strong(expected, ProcessState::Idle);
    Signal();
    return r;
}

void CModbusMaster::DeliverAnswer(const ExchangePackage& answer) {
    if (module_)
        module_->OnResponse(answer);
}

// Closes the current module, which must be present. A slave finder's devices replace the slave
// map, and their count goes into both log texts. A Modbus module applies its result to the master
// and then to every slave under slaveMutex_. A normal end logs the end text before the module's
// own lines; an interruption logs its text after them.
void CModbusMaster::FinishProcess(bool interrupted) {
    CFunctionModule& module = *module_;
    const std::uint8_t kind = module.GetKind();
    std::string line = ": " + module.GetEndText();
    std::string interruption = InterruptionText(kind);
    // What it leaves undone is known before its results are handed out.
    if (interrupted)
        module.EndInterrupted();
    if (kind == ModuleKind::SlaveFinder) {
        if (auto* finder = dynamic_cast<CSlaveFinder*>(&module); finder && interrupted)
            finder->EndInterruptedWalk();
        AdoptFoundSlaves();
        const std::string found = std::to_string(GetSlaveCount());
        line += ", найдено устройств: " + found;
        interruption = ": прерывание поиска слейвов, найдено устройств: " + found;
    } else if (auto* modbusModule = dynamic_cast<CModbusFunctionModule*>(&module)) {
        std::lock_guard lock(slaveMutex_);
        modbusModule->ApplyResult(*this);
        for (auto& [id, slave] : slaves_)
            modbusModule->ApplyResult(*slave);
    }
    if (!interrupted)
        LogMaster(line);
    TakeOverModuleLog();
    if (interrupted)
        LogMaster(interruption);
}

// Turns a Running process into a stop marked as interrupted and as line-lost. In any other state
// it does nothing, so repeated calls log the lost line only once. The module's lines are taken
// over first, so they come before the lost-line message.
void CModbusMaster::EndForLostLine() {
    std::uint8_t expected = ProcessState::Running;
    if (!processState_.compare_exchange_strong(expected, ProcessState::StopRequested))
        return;
    interruptRequested_.store(true);
    lineLost_.store(true);
    TakeOverModuleLog();
    LogMaster(LostLineText());
    CancelRunningModule();
    Signal();
}

// Moves the module's pending log lines into the master's log, each prefixed with the master's
// name; without a module nothing happens.
void CModbusMaster::TakeOverModuleLog() {
    std::lock_guard lock(moduleMutex_);
    if (!module_)
        return;
    std::vector<LogEntry> lines;
    module_->TakeLog(lines);
    const std::string prefix = "Мастер " + GetDisplayName() + ": ";
    for (auto& entry : lines) {
        entry.text = prefix + entry.text;
        AddLogEntry(entry);
    }
}

// ---- callers ----

std::vector<CModbusDevice*> CModbusMaster::DevicesOf(const std::vector<DeviceIdentity>& ids) {
    std::vector<CModbusDevice*> devices;
    std::lock_guard lock(slaveMutex_);
    for (const auto& id : ids) {
        if (id == identity_ && ownDevice_) {
            devices.push_back(ownDevice_.get());
        } else if (auto it = slaves_.find(id); it != slaves_.end()) {
            devices.push_back(it->second.get());
        }
    }
    return devices;
}

// Starts a process from a ProcessStart recipe and blocks until the worker takes it. A running
// process is first stopped without its results and awaited. Then the devices are resolved, the
// start text is logged, prepare runs and create builds the module, which is parked with the state
// set to StartRequested. callerMutex_ keeps two callers from interleaving these steps.
int CModbusMaster::StartProcess(const ProcessStart& start) {
    BeforeProcessStart();
    std::lock_guard caller(callerMutex_);
    if (!IsActive())
        return Result::MasterInactive;

    if (processState_.load() == ProcessState::Running) {
        interruptRequested_.store(false);
        std::uint8_t expected = ProcessState::Running;
        if (processState_.compare_exchange_strong(expected, ProcessState::StopRequested)) {
            exchangeWake_.Set();
            CancelRunningModule();
            Signal();
            if (const int r = WaitWhileState(ProcessState::StopRequested); r < 0)
                return r;
        }
    }

    std::vector<CModbusDevice*> devices;
    if (start.usesDevices) {
        devices = DevicesOf(start.devices);
        // With an empty list, a non-zero emptyListResult is returned as it is; otherwise
        // onEmptyList runs and the call reports Done.
        if (devices.empty()) {
            if (start.emptyListResult != 0)
                return start.emptyListResult;
            if (start.onEmptyList)
                start.onEmptyList();
            return Result::Done;
        }
    }

    // Another stop or start under way (a wait that ended early): nothing starts.
    if (processState_.load() != ProcessState::Idle)
        return Result::Done;

    LogMaster(start.startText);
    if (start.prepare)
        start.prepare();
    std::unique_ptr<CFunctionModule> module;
    // A negative create result is returned as it is; a create that succeeded but built no module
    // gives NoDevice.
    if (const int r = start.create(devices, module); r < 0 || !module) {
        return r < 0 ? r : Result::NoDevice;
    }
    {
        std::lock_guard lock(moduleMutex_);
        module_ = std::move(module);
    }
    // lastEnd_ is reset before the worker can see the new process.
    lastEnd_.store(ProcessEnd::None);
    processState_.store(ProcessState::StartRequested);
    Signal();
    const int r = WaitWhileState(ProcessState::StartRequested);
    if (r < 0) {
        // The line went away before the worker took the process: withdraw it,
        // so that it does not start by surprise when the line comes back.
        std::uint8_t expected = ProcessState::StartRequested;
        if (!processState_.compare_exchange_strong(expected, ProcessState::Idle))
            return Result::Done;  // the worker took it just before: it runs
        std::lock_guard lock(moduleMutex_);
        module_.reset();
    }
    return r;
}

// Searches the line for slaves; when the finder ends, FinishProcess replaces the slave map with
// what it found.
int CModbusMaster::StartSlaveSearch() {
    ProcessStart start;
    start.startText = ": начало поиска слейвов";
    start.create = [](const std::vector<CModbusDevice*>&, std::unique_ptr<CFunctionModule>& m) {
        m = std::make_unique<CSlaveFinder>();
        return 0;
    };
    return StartProcess(start);
}

// Stops the running process with its results applied and waits for the worker to finish it.
// Returns NoProcess when nothing runs, or when the process ended on its own between the check and
// the compare_exchange.
int CModbusMaster::Interrupt() {
    std::lock_guard caller(callerMutex_);
    if (!IsActive())
        return Result::MasterInactive;
    if (processState_.load() != ProcessState::Running)
        return Result::NoProcess;
    interruptRequested_.store(true);
    std::uint8_t expected = ProcessState::Running;
    if (!processState_.compare_exchange_strong(expected, ProcessState::StopRequested)) {
        return Result::NoProcess;  // it ended by itself just now
    }
    exchangeWake_.Set();
    CancelRunningModule();
    Signal();
    return WaitWhileState(ProcessState::StopRequested);
}

// Fills out with the master's log followed by each slave's log in identity order; the module's
// pending lines are moved into the master's log.
void CModbusMaster::TakeLog(std::vector<LogEntry>& out) {
    out.clear();
    MoveLogTo(out);
    TakeOverModuleLog();
    std::lock_guard lock(slaveMutex_);
    for (auto& [id, slave] : slaves_) {
        std::vector<LogEntry> lines;
        slave->TakeLog(lines);
        out.insert(out.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
    }
}

// Replaces the slave map with a new slave for each identity the finder found, filled by the
// finder. It returns without change when the current module is not a slave finder. For a duplicate
// identity, the last one found is kept.
void CModbusMaster::AdoptFoundSlaves() {
    auto* finder = dynamic_cast<CSlaveFinder*>(module_.get());
    if (finder == nullptr)
        return;
    ClearSlaves();
    std::vector<DeviceIdentity> found;
    finder->GetFoundIdentities(found);
    std::lock_guard lock(slaveMutex_);
    for (const auto& id : found) {
        auto slave = std::make_unique<CModbusSlave>(id);
        finder->FillSlave(*slave);
        slaves_[id] = std::move(slave);
    }
}

// Swaps the map into a local one, so the slaves are destroyed after slaveMutex_ is released.
void CModbusMaster::ClearSlaves() {
    std::map<DeviceIdentity, std::unique_ptr<CModbusSlave>> old;
    std::lock_guard lock(slaveMutex_);
    slaves_.swap(old);
}

std::size_t CModbusMaster::GetSlaveCount() const {
    std::lock_guard lock(slaveMutex_);
    return slaves_.size();
}

// Returns copies, so callers can read the slaves without holding slaveMutex_.
std::map<DeviceIdentity, CModbusSlave> CModbusMaster::CopySlaves() const {
    std::map<DeviceIdentity, CModbusSlave> copy;
    std::lock_guard lock(slaveMutex_);
    for (const auto& [id, slave] : slaves_)
        copy.emplace(id, *slave);
    return copy;
}

std::optional<CModbusSlave> CModbusMaster::CopyOwnDevice() const {
    std::lock_guard lock(slaveMutex_);
    if (!ownDevice_)
        return std::nullopt;
    return *ownDevice_;
}

ConfigurationImage CModbusMaster::CopyMasterConfiguration() const {
    std::lock_guard lock(slaveMutex_);
    return configuration_;
}

DeviceVersionInfo CModbusMaster::CopyMasterVersionInfo() const {
    std::lock_guard lock(slaveMutex_);
    return version_;
}

void CModbusMaster::SetExchangeListener(ExchangeListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

// Runs fn on the module under moduleMutex_ only while a process is Running, so the worker cannot
// drop the module during the call; otherwise it returns NoProcess.
int CModbusMaster::WithRunningModule(const std::function<int(CFunctionModule&)>& fn) {
    std::lock_guard lock(moduleMutex_);
    if (processState_.load() != ProcessState::Running || !module_)
        return Result::NoProcess;
    return fn(*module_);
}
