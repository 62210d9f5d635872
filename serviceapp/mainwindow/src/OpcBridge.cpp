/*
 * Forwards each bridge call unchanged to a COpcWork that the bridge creates over the given
 * CModbusWork and owns, so callers reach the OPC work only through this interface.
 */
#include "serviceapp/mainwindow/OpcBridge.h"

#include "serviceapp/opc/OpcWork.h"

COpcWorkBridge::COpcWorkBridge(CModbusWork& core) : work_(std::make_unique<COpcWork>(&core)) {}

// Defined here, after OpcWork.h is included, so the unique pointer's deleter sees the complete
// COpcWork type.
COpcWorkBridge::~COpcWorkBridge() = default;

void COpcWorkBridge::SetTagFile(const std::string& path) {
    work_->SetTagFile(path);
}
void COpcWorkBridge::LoadTags() {
    work_->LoadTags();
}
int COpcWorkBridge::SetupPolling() {
    return work_->SetupPolling();
}
void COpcWorkBridge::SaveTags(const std::string& path) {
    work_->SaveTags(path);
}
void COpcWorkBridge::StopPublishing() {
    work_->StopPublishing();
}
std::vector<std::string> COpcWorkBridge::TakeLog() {
    return work_->TakeLog();
}
void COpcWorkBridge::SetConnectedLines(const std::vector<DeviceIdentity>& lines) {
    work_->SetConnectedLines(lines);
}
std::string COpcWorkBridge::EndpointProblem() {
    return work_->EndpointProblem();
}
