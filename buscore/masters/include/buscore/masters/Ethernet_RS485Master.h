#pragma once

#include <cstdint>

#include "buscore/masters/EthernetMaster.h"
#include "buscore/masters/RS485Master.h"

// The master of an RS-485 line behind an Ethernet-RS485 converter, a serial
// device server or a Modbus gateway (type 46). Gateways (found by their
// "MG-MB3180_" name, serials 0x31800000 to 0x3180FFFF) are spoken to in Modbus
// TCP; every other converter gets raw RTU frames, and its echo of a request is
// dropped where it comes. The line's baud rate and parity are what the library
// learned from the converter, when it learned any. Final: the worker starts in
// the constructor, before a derived part could be built.
class CEthernet_RS485Master final : public CEthernetMaster, public CRS485Master {
public:
    static constexpr std::uint8_t kFramingUnset = 255;
    static constexpr std::uint8_t kFramingRawRtu = 0;
    static constexpr std::uint8_t kFramingModbusTcp = 1;

    CEthernet_RS485Master(EthLibContext* context, const EthLibDeviceId& id);
    ~CEthernet_RS485Master() override;

    int SetBaudRate(std::uint32_t) override { return 0; }
    int RestoreBaudRate() override { return 0; }
    int Start() override;
    // Activated: the line's settings become those the library learned; a rate
    // of 0 (a converter found over KDCP) never replaces a known one.
    void SetActivationState(std::uint8_t state) override;

    std::uint8_t GetFraming() const { return framing_; }
    // Whether a converter of this serial is a Modbus gateway.
    static bool IsGateway(std::uint64_t serial);

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override;

private:
    // The baud rate and parity the library learned from the converter.
    void TakeSerialParams();

    // Tests and benchmarks run single exchanges through it.
    friend class EthernetMasterProbe;

    std::uint8_t framing_ = kFramingUnset;
};
