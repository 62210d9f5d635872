// What the exchanges share: the KADC calls on one command block, the reply
// filter and the texts of the results.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "velkor/devicemanager/recorder/command.h"
#include "velkor/devicemanager/recorder/kadc_calls.h"
#include "velkor/devicemanager/recorder/kadc_link.h"
#include "velkor/devicemanager/recorder/link.h"

namespace velkor::recorder::detail {

// Results of our own, beside KADC's codes.
inline constexpr std::int32_t kStrayReplies = -1;  // only replies of other requests came
inline constexpr std::int32_t kShortReply = -2;    // a reply shorter than its header

struct kadc_io {
    IKadcCalls& k;
    int type;
    int dsp;

    std::int32_t Send(SR_COMMAND_BLOCK& block) {
        std::uint32_t size = kCommandBlockSize;
        return k.KSendCommand(type, dsp, block.data(), &size);
    }

    // One reply, whatever its code. The block is zeroed first so a short
    // reply never shows bytes of the request.
    std::int32_t Receive(SR_COMMAND_BLOCK& block) {
        block.Clear();
        std::uint32_t size = kCommandBlockSize;
        const std::int32_t rc = k.KReceiveCommand(type, dsp, block.data(), &size);
        if (rc == 0 && size < kCommandHeaderSize)
            return kShortReply;
        return rc;
    }

    // The reply to a request: replies carrying another code are late answers
    // of earlier requests and are dropped, a bounded number of them.
    std::int32_t ReceiveReply(SR_COMMAND_BLOCK& block, std::initializer_list<std::uint16_t> codes) {
        for (int i = 0; i <= kMaxStrayReplies; ++i) {
            const std::int32_t rc = Receive(block);
            if (rc != 0)
                return rc;
            for (const std::uint16_t code : codes)
                if (block.Code() == code)
                    return 0;
        }
        return kStrayReplies;
    }
};

// Texts of the results, in the user's language; %s are filled in order.
std::string Text(int id, std::initializer_list<std::string_view> args = {});
// What a KADC result means, in words ("no answer in time"); a code without
// words is shown as "error 0x...". The device pages word them alike.
std::string ErrorText(std::int32_t rc);
// Why a reply did not come: no answer, or only broken or foreign replies.
std::string ReceiveFailure(std::int32_t rc);
// The same reason as a phrase inside another text ("no answer in time",
// "its answer was damaged").
std::string ReceiveWhy(std::int32_t rc);
std::string SendFailure(std::int32_t rc);

transfer_result Result(transfer_status status, std::string reason, std::uint64_t bytes = 0);

}  // namespace velkor::recorder::detail
