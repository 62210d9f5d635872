// Test support of the Ethernet lines: single exchanges of a master, a library
// context whose link reports drive one master as the converter watcher does,
// and the simulated converters with a line of Nxxx devices behind them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "../netlib/NetNs.h"
#include "../netlib/NetlibTestSupport.h"
#include "buscore/masters/Ethernet_CANMaster.h"
#include "buscore/masters/Ethernet_RS485Master.h"
#include "buscore/records/ExchangeInfo.h"
#include "sim/netconv/KdcpConverterSim.h"
#include "sim/netconv/SnmpAgentSim.h"
#include "sim/nxxx/LineDescription.h"

// Runs one exchange of a master while no process runs, and stops its worker
// (what a master's destruction starts with) to see an exchange end.
class EthernetMasterProbe {
public:
    template <class Master>
    static int Exchange(Master& master, const ExchangePackage& request, ExchangePackage& answer,
                        modbus::diagnostic::CExchangeInfo& info) {
        return master.Exchange(*master.modbusManager_, request, answer, info);
    }
    template <class Master>
    static void StopWorker(Master& master) {
        master.StopWorker();
    }
};

namespace ethtest {

using nettest::Ip;
using nettest::WaitUntil;

// A library context of the calling thread's namespace that discovers on its
// loopback; its link reports reach the master handed to Drive.
class LinkReports {
public:
    explicit LinkReports(const EthLibOptions& options = nettest::LoopbackOptions()) {
        EthLibInit();
        EXPECT_EQ(EthLibCreateEx(&context_, options), kEthLibOk);
        EthLibSetCallback(context_, Callback, this);
        EXPECT_EQ(EthLibStartDiscovery(context_), kEthLibOk);
    }
    ~LinkReports() {
        EthLibSetCallback(context_, nullptr, nullptr);
        EthLibStopDiscovery(context_);
        EthLibDestroy(&context_);
        EthLibShutdown();
    }
    LinkReports(const LinkReports&) = delete;
    LinkReports& operator=(const LinkReports&) = delete;

    EthLibContext* Context() const { return context_; }
    void Drive(CModbusMaster* master) {
        std::lock_guard lock(mutex_);
        master_ = master;
    }
    bool WaitKnown(const EthLibDeviceId& id) const {
        return WaitUntil([&] {
            int known = 0;
            EthLibGetState(context_, &id, nullptr, &known, nullptr);
            return (known & kEthLibKnownAddress) != 0;
        });
    }
    int Wanted(const EthLibDeviceId& id) const {
        int wanted = 0;
        EthLibGetState(context_, &id, nullptr, nullptr, &wanted);
        return wanted;
    }

private:
    static void Callback(EthLibContext*, const EthLibDeviceId* id, int state, int, void* user) {
        auto* self = static_cast<LinkReports*>(user);
        std::lock_guard lock(self->mutex_);
        CModbusMaster* m = self->master_;
        if (m == nullptr || m->GetIdentity().serial != id->serial ||
            m->GetIdentity().type != static_cast<std::int32_t>(id->type) || state < 0 || state > 2)
            return;
        m->SetActivationState(static_cast<std::uint8_t>(state));
    }

    EthLibContext* context_ = nullptr;
    std::mutex mutex_;
    CModbusMaster* master_ = nullptr;
};

// Opens a master and waits until the library reports its link.
template <class Master>
bool Activate(LinkReports& reports, Master& master) {
    reports.Drive(&master);
    return master.Open() == 0 && WaitUntil([&] { return master.IsActive(); });
}

// A simulated converter, a library that finds it, and the master of its line.
template <class Master, class Simulator = velkor::sim::KdcpConverterSim>
class Rig {
public:
    template <class Options>
    Rig(Options options, const EthLibDeviceId& id) : sim(std::move(options)), id_(id) {}
    ~Rig() {
        reports.Drive(nullptr);
        master.reset();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The simulator runs and the library has found it: the master is made.
    ::testing::AssertionResult Found() {
        if (auto started = nettest::Started(sim); !started)
            return started;
        if (!reports.WaitKnown(id_))
            return ::testing::AssertionFailure() << "the converter is never found";
        master = std::make_unique<Master>(reports.Context(), id_);
        return ::testing::AssertionSuccess();
    }
    // Found, opened and its link up.
    ::testing::AssertionResult Up() {
        if (auto found = Found(); !found)
            return found;
        if (!Activate(reports, *master))
            return ::testing::AssertionFailure() << "the link never comes up";
        return ::testing::AssertionSuccess();
    }

    Simulator sim;
    LinkReports reports;
    std::unique_ptr<Master> master;

private:
    EthLibDeviceId id_;
};

// A line of Nxxx devices: "address:type:serial[:registers]" each.
inline std::shared_ptr<velkor::sim::SimLine> Line(std::initializer_list<const char*> devices,
                                                  std::uint32_t baud = 19200) {
    velkor::sim::LineDescription d;
    d.settings.baud = baud;
    std::string error;
    for (const char* text : devices) {
        velkor::sim::DeviceDescription device;
        EXPECT_EQ(velkor::sim::ParseDeviceOption(text, device, error), 0) << error;
        d.devices.push_back(device);
    }
    auto line = std::make_shared<velkor::sim::SimLine>(d.settings);
    EXPECT_EQ(velkor::sim::BuildLine(d, *line, error), 0) << error;
    return line;
}

// A KDCP converter on the namespace's loopback at `address`.
inline velkor::sim::KdcpConverterOptions Converter(const EthLibDeviceId& id, const char* address,
                                                   velkor::sim::LineFraming framing,
                                                   std::shared_ptr<velkor::sim::SimLine> line) {
    velkor::sim::KdcpConverterOptions o;
    o.id = id;
    o.addressNet = Ip(address);
    o.interfaceNet = Ip("127.0.0.1");
    o.framing = framing;
    o.line = std::move(line);
    return o;
}

// A serial device server or gateway found over SNMP at `address`.
inline velkor::sim::SnmpAgentOptions SerialServer(const char* address, const char* name,
                                                  std::shared_ptr<velkor::sim::SimLine> line) {
    velkor::sim::SnmpAgentOptions o;
    o.addressNet = Ip(address);
    o.sysName = name;
    const bool gateway = std::string(name).rfind("MG-MB3180_", 0) == 0;
    o.sysLocation = gateway ? "" : "4001";
    o.dataPort = gateway ? 502 : 4001;
    o.framing = gateway ? velkor::sim::LineFraming::ModbusTcp : velkor::sim::LineFraming::RawRtu;
    o.line = std::move(line);
    return o;
}

// A read of holding registers.
inline ExchangePackage ReadRequest(std::uint8_t address, std::uint16_t reg, std::uint16_t count,
                                   std::uint8_t kind = 3) {
    ExchangePackage r;
    r.kind = kind;
    r.address = address;
    r.function = 3;
    r.reg = reg;
    r.count = count;
    r.answerTimeout = 0;
    return r;
}

}  // namespace ethtest
