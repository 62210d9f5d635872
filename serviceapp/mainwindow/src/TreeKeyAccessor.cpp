#include "serviceapp/mainwindow/TreeKeyAccessor.h"

#include <charconv>

DeviceIdentity TreeKeyAccessor::GetKey(TreeRow row) const {
    DeviceIdentity key;
    if (view_ == nullptr || row == 0)
        return key;
    const std::string cell = view_->GetTreeCell(row, kKeyColumn);
    if (cell.size() > 2 && cell[0] == '0' && (cell[1] == 'x' || cell[1] == 'X')) {
        std::uint64_t serial = 0;
        const auto [end, ec] =
            std::from_chars(cell.data() + 2, cell.data() + cell.size(), serial, 16);
        if (ec == std::errc())
            key.serial = serial;
    }
    key.type = view_->GetTreeRowData(row);
    return key;
}

void TreeKeyAccessor::SetKey(TreeRow row, const DeviceIdentity& key) const {
    if (view_ == nullptr || row == 0)
        return;
    view_->SetTreeRowData(row, key.type);
    view_->SetTreeCell(row, kKeyColumn, FormatSerial(key.serial));
}

std::string TreeKeyAccessor::FormatSerial(std::uint64_t serial) {
    char text[24] = "0x";
    const auto result = std::to_chars(text + 2, text + sizeof text, serial, 16);
    return std::string(text, result.ptr);
}
