// The key of a device-tree row: the type code in the row's data and the serial
// in the key column, written "0x" and hexadecimal.
#pragma once

#include "buscore/records/DeviceIdentity.h"
#include "serviceapp/mainwindow/ServiceWorkView.h"

class TreeKeyAccessor {
public:
    static constexpr int kKeyColumn = 2;

    explicit TreeKeyAccessor(IServiceWorkView* view = nullptr) : view_(view) {}

    // All zero without a tree; a key cell that does not parse gives serial 0.
    DeviceIdentity GetKey(TreeRow row) const;
    void SetKey(TreeRow row, const DeviceIdentity& key) const;

    static std::string FormatSerial(std::uint64_t serial);

private:
    IServiceWorkView* view_;
};
