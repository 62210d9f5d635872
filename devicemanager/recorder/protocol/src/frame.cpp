/*
 * Turns KADC result codes and the link's own codes into texts in the user's language, and
 * assembles transfer results.
 */
#include "frame.h"

#include "velkor/devicemanager/ui/driver_codes.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"

namespace velkor::recorder::detail {

std::string Text(int id, std::initializer_list<std::string_view> args) {
    return velkor::strings::format(id, args);
}

std::string ErrorText(std::int32_t rc) {
    return velkor::strings::driver_code_text(rc);
}

std::string ReceiveFailure(std::int32_t rc) {
    // The link's own codes carry no KADC meaning, so they get the broken-reply text without a
    // code; other codes are worded through ErrorText.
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

// Moves the reason in, so callers may pass temporaries without a copy.
transfer_result Result(transfer_status status, std::string reason, std::uint64_t bytes) {
    transfer_result r;
    r.status = status;
    r.reason = std::move(reason);
    r.bytes = bytes;
    return r;
}

}  // namespace velkor::recorder::detail
