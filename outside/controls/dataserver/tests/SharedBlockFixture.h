// Each test gets shared-memory names of its own and a data-server control in
// the server role over a fresh block, its process holding the server's lock
// as KivServer does (other processes take the block for a server's only then).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/platform/text.h"

namespace velkor::controls {

class SharedBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string prefix =
            "dsrvt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        ASSERT_EQ(lock_.Take(kadc::kDataServerLockName, "test"), ipc::InstanceLock::Result::kTaken);
        server_ = std::make_unique<CDataServerCtrl>();
        ASSERT_EQ(server_->GetInfoPointer(&info_), 0);
        ASSERT_NE(info_, nullptr);
    }
    void TearDown() override {
        server_.reset();
        lock_.Release();
        unsetenv("VELKOR_SHM_PREFIX");
    }

    // Slot `slot` as an ADC channel `channel` of module `module`, with its
    // parameter record `slot`.
    void AddChannel(int slot, int module, int channel, const std::string& name) {
        SrvChannel& c = info_->Chan[slot];
        c.Param = slot;
        c.ModuleIndex = module;
        c.ChannelIndex = channel;
        c.Kind = 0;
        platform::Utf8ToUtf16Field(name, info_->ChanParam[slot].Name, 400);
        platform::Utf8ToUtf16Field("мВ", info_->ChanParam[slot].Units, 200);
        info_->QuantityChannel = std::max(info_->QuantityChannel, slot + 1);
    }

    ipc::InstanceLock lock_;
    std::unique_ptr<CDataServerCtrl> server_;
    SrvInfo* info_ = nullptr;
};

}  // namespace velkor::controls
