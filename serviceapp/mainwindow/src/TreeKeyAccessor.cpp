/*
 * Reads and writes the device key kept with a tree row through a view, and shows the key's serial
 * as hex in the key column. With no view, or with row 0, a read gives an empty key and a write
 * does nothing.
 */
#include "serviceapp/mainwindow/TreeKeyAccessor.h"

#include <charconv>

LineDevice TreeKeyAccessor::GetKey(TreeRow row) const {
    if (view_ == nullptr || row == 0)
        return {};
    return view_->GetTreeRowKey(row);
}

void TreeKeyAccessor::SetKey(TreeRow row, const LineDevice& key) const {
    if (view_ == nullptr || row == 0)
        return;
    view_->SetTreeRowKey(row, key);
    view_->SetTreeCell(row, kKeyColumn, FormatSerial(key.device.serial));
}

std::string TreeKeyAccessor::FormatSerial(std::uint64_t serial) {
    char text[24] = "0x";
    // Twenty-four bytes fit "0x" and the up to 16 hex digits of a 64-bit value. For example, 255
    // gives "0xff", with no leading zeros and no terminator.
    const auto result = std::to_chars(text + 2, text + sizeof text, serial, 16);
    return std::string(text, result.ptr);
}
