#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "buscore/masters/EthernetFramer.h"
#include "buscore/masters/ModbusMaster.h"
#include "buscore/netlib/EthLib.h"

// What both masters of a line behind a converter on the local network share:
// the network library's context (the converter watcher's, not owned), the
// converter's id, the framer and the link text. The master never opens a
// socket itself: Open asks the library to keep a link, and the converter
// watcher turns the library's link reports into activation states.
//
// The worker waits for answers on a descriptor the library pokes when bytes
// arrive or the link changes, beside the master's exchange wake-up, so that a
// stop ends any wait at once.
class CEthernetMaster : public virtual CModbusMaster {
public:
    ~CEthernetMaster() override;

    // 0; -3 not deactivated, or the link is asked for already; -6 the library
    // does not know the converter or cannot record the wish.
    int Open() override;
    // Withdraws the wish for a link, also one that never came up: 0; -3 no link
    // was asked for; -7 the library does not know the converter or cannot
    // record it. A running process is interrupted first, then the slaves go.
    int Close() override;
    int GetLinkText(std::string& out) override;
    // The base's activation; connected, the converter's stream is dropped
    // unread (a running diagnosis of the line takes it back).
    void SetActivationState(std::uint8_t state) override;

    EthLibContext* LibraryContext() const { return context_; }
    const EthLibDeviceId& ConverterId() const { return id_; }

protected:
    CEthernetMaster(EthLibContext* context, const EthLibDeviceId& id);

    // The common part of the links' Start: identity, model name, link text.
    void StartEthernet();
    // The end of a link class's destructor, after StopWorker: the link is let
    // go and the master deactivated.
    void EndLink();

    // The start of every exchange: pokes and the frames of a link that changed
    // are forgotten, the request is encoded into `frame` (of
    // CEthernetFramer::kBufferSize bytes), the record opened and the answer
    // cleared. False when the request cannot be framed.
    bool BeginExchange(CPackageManager& manager, const ExchangePackage& request,
                       ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info,
                       std::uint8_t* frame, std::size_t& length);
    // After an exchange: the library no longer holds the link up (the
    // converter switched off or gone from the network).
    bool LinkLost() const override;
    std::string LostLineText() const override {
        return ": связь с конвертером пропала, процесс прерван";
    }

    // Waits until the library pokes, a stop is asked for, or `ms` have passed.
    // Negative when the wait itself failed.
    int WaitForLink(double ms);
    // True when a stop is asked for; otherwise clears a stale wake-up.
    bool StopOrClearWake();
    // Waits `ms` unless a stop is asked for; false on a stop.
    bool PauseUnlessStopped(double ms);
    // Drops what a wait left behind, before the link is asked again.
    void ClearPokes();
    // True once per change of the link since the last call: bytes buffered
    // from the old connection are no part of the new one.
    bool TakeLinkChanged() { return linkChanged_.exchange(false); }

    CEthLibLink link_;
    CEthernetFramer framer_;

private:
    EthLibContext* const context_;
    const EthLibDeviceId id_;
    int notifyFd_ = -1;
    std::atomic<bool> linkChanged_{false};
    // The link text is read by callers and renewed on the library's thread.
    mutable std::mutex linkTextMutex_;
    std::string linkText_ = "0.0.0.0";

    void RefreshLinkText();
};
