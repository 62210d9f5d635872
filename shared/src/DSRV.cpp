/*
 * Each CDSRV method makes one call of the same name, with the same arguments, on the object `c`
 * that a helper hands to a lambda. Numeric handles int32, float and double results, Text handles
 * strings, and Invoke handles SetEventSink, which returns nothing. Numeric is also given
 * kNoControlWindow alongside the lambda, cast to the result type where that is float or double.
 * Every lambda captures by reference, so arguments and output pointers reach `c` exactly as the
 * caller passed them, with nothing copied. None of the wrappers stores anything of its own between
 * calls.
 */
#include "shared/DSRV.h"

// SetEventSink has no result, so it goes through Invoke, and unlike the Numeric wrappers no
// kNoControlWindow value is passed with the lambda.
void CDSRV::SetEventSink(velkor::controls::IDataServerEvents* sink) {
    Invoke([&](auto& c) { c.SetEventSink(sink); });
}

std::int32_t CDSRV::PumpEvents() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.PumpEvents(); });
}

// myInfo is passed on untouched: the lambda refers to this very parameter, so whatever `c` writes
// through it is what the caller sees.
std::int32_t CDSRV::GetInfoPointer(SrvInfo** myInfo) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetInfoPointer(myInfo); });
}

std::int32_t CDSRV::Connect() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.Connect(); });
}

std::int32_t CDSRV::Disconnect() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.Disconnect(); });
}

// Here and in every float wrapper, kNoControlWindow is cast to float so that the value passed with
// the lambda has the type Numeric<float> returns; channel is forwarded unchanged.
float CDSRV::GetFrequency(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetFrequency(channel); });
}

std::int32_t CDSRV::GetChannelCount() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.GetChannelCount(); });
}

// Text, unlike Numeric, gets only the lambda: no kNoControlWindow value is passed for string
// results.
std::string CDSRV::GetChannelName(std::int32_t channel) {
    return Text([&](auto& c) { return c.GetChannelName(channel); });
}

std::string CDSRV::GetChannelUnits(std::int32_t channel) {
    return Text([&](auto& c) { return c.GetChannelUnits(channel); });
}

float CDSRV::GetChannelRange(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelRange(channel); });
}

float CDSRV::GetChannelReference(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelReference(channel); });
}

float CDSRV::GetChannelLevel(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelLevel(channel); });
}

std::int32_t CDSRV::HasPreamplifier(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.HasPreamplifier(channel); });
}

std::int32_t CDSRV::GetChannelDeviceType(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelDeviceType(channel); });
}

std::int32_t CDSRV::GetChannelDspNumber(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelDspNumber(channel); });
}

std::int32_t CDSRV::GetChannelNumberOnDevice(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelNumberOnDevice(channel); });
}

std::int32_t CDSRV::GetChannelStatus(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelStatus(channel); });
}

// ConnectWithId and DisconnectWithId below forward the id as given; the int32 they return is
// whatever Numeric returns for that one call.
std::int32_t CDSRV::ConnectWithId(std::int32_t id) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.ConnectWithId(id); });
}

std::int32_t CDSRV::DisconnectWithId(std::int32_t id) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.DisconnectWithId(id); });
}

std::int32_t CDSRV::Notify(std::int32_t kind, std::int32_t value) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.Notify(kind, value); });
}

std::int32_t CDSRV::GetDeviceChannelCount(std::int32_t device) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDeviceChannelCount(device); });
}

// DisconnectNumbered takes no number, unlike ConnectNumbered below, so it forwards a bare call.
std::int32_t CDSRV::DisconnectNumbered() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.DisconnectNumbered(); });
}

std::int32_t CDSRV::ConnectNumbered(std::int32_t number) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.ConnectNumbered(number); });
}

float CDSRV::GetChannelShift(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelShift(channel); });
}

std::int32_t CDSRV::GetChannelDevice(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelDevice(channel); });
}

// device and mask keep their order in the forwarded call; since both are int32, swapped arguments
// would still compile and be passed on as swapped.
std::int32_t CDSRV::SetDigitalOutputEnable(std::int32_t device, std::int32_t mask) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.SetDigitalOutputEnable(device, mask); });
}

std::int32_t CDSRV::GetDigitalOutputEnable(std::int32_t device) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDigitalOutputEnable(device); });
}

std::int32_t CDSRV::GetDigitalInputs(std::int32_t device) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDigitalInputs(device); });
}

std::int32_t CDSRV::GetDigitalOutputs(std::int32_t device) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDigitalOutputs(device); });
}

std::int32_t CDSRV::SetDigitalOutputs(std::int32_t device, std::int32_t mask) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.SetDigitalOutputs(device, mask); });
}

std::int32_t CDSRV::GetInstanceNumber() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.GetInstanceNumber(); });
}

// out is an output pointer handed on unchanged; the wrapper itself neither checks it for null nor
// reads or writes it.
std::int32_t CDSRV::GetDeviceWord(std::int32_t device, std::int32_t* out) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDeviceWord(device, out); });
}

float CDSRV::GetChannelSense(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelSense(channel); });
}

// text is captured by reference, so the lambda makes no copy of the string; count goes beside it
// unchanged.
std::int32_t CDSRV::PutGpsData(const std::string& text, std::int32_t count) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.PutGpsData(text, count); });
}

// This is the only double wrapper, so kNoControlWindow is cast to double to match Numeric<double>.
double CDSRV::GetServerTime() {
    return Numeric<double>(static_cast<double>(kNoControlWindow),
                           [&](auto& c) { return c.GetServerTime(); });
}

std::string CDSRV::GetChannelDeviceName(std::int32_t channel) {
    return Text([&](auto& c) { return c.GetChannelDeviceName(channel); });
}

float CDSRV::GetDeviceFrequency(std::int32_t n) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetDeviceFrequency(n); });
}

// The float returned is Numeric's result for the set call on `c`, not rate echoed back.
float CDSRV::SetDeviceFrequency(std::int32_t n, float rate) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.SetDeviceFrequency(n, rate); });
}

float CDSRV::GetDeviceFrequencyOption(std::int32_t n, std::int32_t index) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetDeviceFrequencyOption(n, index); });
}

// All three int32 arguments go to `c` in the order given; because they share one type, a mix-up in
// order compiles without complaint.
std::int32_t CDSRV::SetChannelEnabled(std::int32_t device, std::int32_t channel,
                                      std::int32_t enabled) {
    return Numeric<std::int32_t>(
        kNoControlWindow, [&](auto& c) { return c.SetChannelEnabled(device, channel, enabled); });
}

std::int32_t CDSRV::ChannelDifferential(std::int32_t device, std::int32_t channel,
                                        std::int32_t value) {
    return Numeric<std::int32_t>(
        kNoControlWindow, [&](auto& c) { return c.ChannelDifferential(device, channel, value); });
}

std::int32_t CDSRV::GetDigitalPortWidth(std::int32_t device) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDigitalPortWidth(device); });
}

// state and frequency are two output pointers forwarded as given; the wrapper neither reads nor
// writes them, so their contents after the call depend only on the call to `c`.
std::int32_t CDSRV::SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                                float* frequency) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.SyncSetting(n, item, state, frequency); });
}

std::int32_t CDSRV::GetChannelState(std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelState(channel); });
}

// ResumeServer and PauseServer below take no arguments; each returns the int32 that Numeric gives
// for its one call.
std::int32_t CDSRV::ResumeServer() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.ResumeServer(); });
}

std::int32_t CDSRV::PauseServer() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.PauseServer(); });
}

// SetChannelMode and GetChannelMode below name a channel by two numbers, device and channel, where
// most channel wrappers take a single channel.
std::int32_t CDSRV::SetChannelMode(std::int32_t device, std::int32_t channel, std::int32_t value) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.SetChannelMode(device, channel, value); });
}

std::int32_t CDSRV::GetChannelMode(std::int32_t device, std::int32_t channel) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetChannelMode(device, channel); });
}

float CDSRV::GetChannelAmplify(std::int32_t channel) {
    return Numeric<float>(static_cast<float>(kNoControlWindow),
                          [&](auto& c) { return c.GetChannelAmplify(channel); });
}

std::int32_t CDSRV::GetDeviceListRefused(std::int32_t n) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetDeviceListRefused(n); });
}

std::int32_t CDSRV::GetPlayback() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.GetPlayback(); });
}

// serial is an output pointer passed on as given; the returned int32 comes from the call, not from
// *serial, which the wrapper never reads.
std::int32_t CDSRV::GetChannelDeviceSerial(std::int32_t channel, std::int32_t* serial) {
    return Numeric<std::int32_t>(
        kNoControlWindow, [&](auto& c) { return c.GetChannelDeviceSerial(channel, serial); });
}

// type, serial and hint are forwarded in this order; the wrapper does no searching of its own.
std::int32_t CDSRV::FindDevice(std::int32_t type, std::int32_t serial, std::int32_t hint) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.FindDevice(type, serial, hint); });
}

// Like the other argument-free wrappers, this one forwards a bare call and returns Numeric's int32
// for it.
std::int32_t CDSRV::LastRequestStatus() {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.LastRequestStatus(); });
}
