#include "buscore/modules/FunctionModule.h"

int CFunctionModule::FillRequest(ExchangePackage& package) {
    package.kind = kind_;
    package.answerTimeout = answerTimeout_;
    package.keepKind = keepKind_;
    ready_ = 0;
    return 0;
}

void CFunctionModule::OnResponse(const ExchangePackage& /*answer*/) {
    ready_ = 1;
}

int CFunctionModule::GetDeviceProgress(const DeviceIdentity& /*identity*/) {
    return GetProgress();
}
