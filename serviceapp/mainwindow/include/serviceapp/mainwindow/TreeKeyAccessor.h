// The key of a device-tree row: the row's line and device, kept as the row's
// data (never read back from the cells it shows). The serial is shown in the
// key column, written "0x" and hexadecimal.
#pragma once

#include "buscore/records/DeviceIdentity.h"
#include "serviceapp/mainwindow/ServiceWorkView.h"

class TreeKeyAccessor {
public:
    static constexpr int kKeyColumn = 2;

    explicit TreeKeyAccessor(IServiceWorkView* view = nullptr) : view_(view) {}

    // All zero without a tree or a row.
    LineDevice GetKey(TreeRow row) const;
    // Keeps the key and shows the device's serial in the key column.
    void SetKey(TreeRow row, const LineDevice& key) const;

    static std::string FormatSerial(std::uint64_t serial);

private:
    IServiceWorkView* view_;
};
