#include "frame.h"

#include <cstdio>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"

namespace velkor::recorder::detail {

std::string Text(int id, std::initializer_list<std::string_view> args) {
    return velkor::strings::format(id, args);
}

std::string ErrorText(std::int32_t rc) {
    namespace ids = velkor::strings::id;
    switch (rc) {
        case KADC_E_TIMEOUT:
            return Text(ids::recorder_link_error_timeout);
        case KADC_E_NOT_OPEN:
            return Text(ids::recorder_link_error_not_open);
        case KADC_E_NOT_READY:
            return Text(ids::recorder_link_error_not_ready);
        case KADC_E_SERVED_ELSEWHERE:
            return Text(ids::recorder_link_error_served_elsewhere);
        case KADC_E_LOCKED:
            return Text(ids::recorder_link_error_locked);
        case KADC_E_DEVICE:
            return Text(ids::recorder_link_error_device);
        case KADC_E_NO_DEVICE:
            return Text(ids::recorder_link_error_no_device);
        case KADC_E_DRIVER:
            return Text(ids::recorder_link_error_driver);
        case KADC_E_UNSUPPORTED:
            return Text(ids::recorder_link_error_unsupported);
        default:
            break;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(rc));
    return Text(ids::recorder_link_error_code, {buf});
}

std::string ReceiveFailure(std::int32_t rc) {
    if (rc == kStrayReplies || rc == kShortReply)
        return Text(velkor::strings::id::recorder_link_broken_reply);
    return Text(velkor::strings::id::recorder_link_no_answer, {ErrorText(rc)});
}

std::string ReceiveWhy(std::int32_t rc) {
    if (rc == kStrayReplies || rc == kShortReply)
        return Text(velkor::strings::id::recorder_link_error_damaged);
    return ErrorText(rc);
}

std::string SendFailure(std::int32_t rc) {
    return Text(velkor::strings::id::recorder_link_send_failed, {ErrorText(rc)});
}

transfer_result Result(transfer_status status, std::string reason, std::uint64_t bytes) {
    transfer_result r;
    r.status = status;
    r.reason = std::move(reason);
    r.bytes = bytes;
    return r;
}

}  // namespace velkor::recorder::detail
