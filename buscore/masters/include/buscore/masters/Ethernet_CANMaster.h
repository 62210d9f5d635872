#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "buscore/masters/CANMaster.h"
#include "buscore/masters/EthernetMaster.h"

// The master of a CAN line behind an Ethernet-CAN converter (type 25): Modbus
// requests in Modbus TCP frames on the converter's first port, answers with a
// two-byte byte count; function 4 reads the converter's stream of CAN records
// on its second port instead of the bus. Final: the worker starts in the
// constructor, before a derived part could be built.
class CEthernet_CANMaster final : public CEthernetMaster, public CCANMaster {
public:
    static constexpr std::size_t kStreamRecordSize = 12;
    // Longest wait for an answer, whatever the request's own time-out.
    static constexpr double kAnswerLimitMs = 20000;

    CEthernet_CANMaster(EthLibContext* context, const EthLibDeviceId& id);
    ~CEthernet_CANMaster() override;

    // The converter's restart over the discovery protocol: 0, or -8 when no
    // discovery socket could send it.
    int RestartConverter() override;
    int Start() override;

    // Receives, on the worker, one record per bus address for every stream
    // read: the bytes the CAN frames of that address carried. Set it while no
    // process runs; an empty function removes it.
    using StreamListener = std::function<void(const modbus::diagnostic::CExchangeInfo&)>;
    void SetStreamListener(StreamListener listener);

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override;
    // A line diagnosis keeps the converter's stream readable while it runs.
    void ProcessStepped(std::uint8_t state) override;

private:
    friend class EthernetMasterProbe;

    int ExchangeModbusTcp(CPackageManager& manager, const ExchangePackage& request,
                          ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info);
    int ExchangeStream(CPackageManager& manager, const ExchangePackage& request,
                       ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info);

    std::uint8_t seenState_ = ProcessState::Idle;  // worker's
    bool streamKept_ = false;                      // worker's
    std::mutex listenerMutex_;
    StreamListener streamListener_;
};
