// Our FTDI libraries on real chips, through libftdi1: the driver calls map to
// libftdi's serial calls, the SPI and GPIO calls to commands of the chip's
// MPSSE engine. Kept thin: the bus core decides what a failure means.
//
// Hardware is not available where this is built: see the README for what was
// and was not verified.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiEntryPoints.h"

namespace {

// MPSSE commands.
constexpr std::uint8_t kSetLowByte = 0x80;
constexpr std::uint8_t kSetHighByte = 0x82;
constexpr std::uint8_t kReadHighByte = 0x83;
constexpr std::uint8_t kLoopbackOff = 0x85;
constexpr std::uint8_t kClockDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
// With divide-by-5 off the chip clocks from 60 MHz, the kBaseClock the divisor is computed from.
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kThreePhaseOff = 0x8D;
constexpr std::uint8_t kAdaptiveOff = 0x97;
constexpr std::uint8_t kWriteBytes = 0x10;  // | 0x01: out on the falling edge
constexpr std::uint8_t kReadBytes = 0x20;   // | 0x04: in on the falling edge
// Low byte lines: SCK 0, MOSI 1, MISO 2, chip select 3 (outputs but MISO).
constexpr std::uint8_t kSck = 0x01;
constexpr std::uint8_t kChipSelect = 0x08;
// SCK 0x01 | MOSI 0x02 | chip select 0x08 = 0x0B: those three lines are outputs, and MISO (0x04)
// is an input.
constexpr std::uint8_t kLowDirection = 0x0B;
// The SPI clock is kBaseClock / (2 × (divisor + 1)), so 30 MHz with divisor 0.
constexpr std::uint32_t kBaseClock = 60'000'000;
// ReadAll gives up after this many read calls, counting ones that returned nothing.
constexpr int kReadPolls = 1000;

// One chip of the last enumeration; ClearList drops its libusb reference.
struct Listed {
    libusb_device* device = nullptr;  // referenced while listed
    FT_DEVICE_LIST_INFO_NODE record{};
};

// State of one open handle, owned by g_handles. mutex serialises every call made with the handle.
struct Device {
    ftdi_context* ftdi = nullptr;
    bool spi = false;
    libusb_device* usb = nullptr;
    std::mutex mutex;
    std::deque<std::uint8_t> received;  // bytes read ahead by FT_GetStatus
    // Idle level of the low-byte lines: chip select high (inactive) and clock low, until
    // SPI_InitChannel sets the mode.
    std::uint8_t lowValue = kChipSelect;
    // SPI options; Transfer reads the mode from the low two bits.
    std::uint32_t configOptions = 0;
};

// Guards g_list, g_handles and g_nextHandle. It is never held together with a device's mutex.
std::mutex g_mutex;
std::vector<Listed> g_list;
// Handles are these numeric keys cast to FT_HANDLE, not Device addresses. unique_ptr keeps each
// Device in place while the map changes.
std::map<std::uintptr_t, std::unique_ptr<Device>> g_handles;
// Starts above zero and only grows, so no handle is null and none is handed out twice.
std::uintptr_t g_nextHandle = 0x1000;

// Only handles opened through this code count; the caller holds g_mutex.
bool IsOpenHere(libusb_device* usb) {
    for (const auto& [id, d] : g_handles) {
        if (d->usb == usb)
            return true;
    }
    return false;
}

void ClearList() {
    for (auto& l : g_list)
        libusb_unref_device(l.device);
    g_list.clear();
}

// Lists the attached FTDI chips (the first interface of each); under g_mutex.
FT_STATUS Enumerate() {
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr)
        return FtStatus::OtherError;
    ftdi_device_list* devices = nullptr;
    const int n = ftdi_usb_find_all(ftdi, &devices, 0, 0);
    if (n < 0) {
        ftdi_free(ftdi);
        return FtStatus::IoError;
    }
    // The list is rebuilt only after the search succeeded, so a failed search keeps the previous
    // list.
    ClearList();
    std::uint32_t index = 0;
    for (ftdi_device_list* d = devices; d != nullptr; d = d->next, ++index) {
        Listed l;
        l.device = libusb_ref_device(d->dev);
        char description[64] = {};
        char serial[16] = {};
        ftdi_usb_get_strings(ftdi, d->dev, nullptr, 0, description, sizeof description, serial,
                             sizeof serial);
        std::memcpy(l.record.Description, description, sizeof description - 1);
        std::memcpy(l.record.SerialNumber, serial, sizeof serial - 1);
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(d->dev, &descriptor);
        // The H-series chips (2232H, 4232H, 232H) are the high-speed ones.
        const bool highSpeed = descriptor.bcdDevice == 0x0700 || descriptor.bcdDevice == 0x0800 ||
                               descriptor.bcdDevice == 0x0900;
        // The opened flag reflects only handles opened through this code.
        l.record.Flags =
            (highSpeed ? FT_FLAGS_HISPEED : 0) | (IsOpenHere(d->dev) ? FT_FLAGS_OPENED : 0);
        // Vendor goes in the high 16 bits and product in the low: 0x1234 and 0x5678 give
        // 0x12345678.
        l.record.ID =
            (static_cast<std::uint32_t>(descriptor.idVendor) << 16) | descriptor.idProduct;
        // Bus number above device address: bus 2, address 5 gives 0x0205.
        l.record.LocId = (static_cast<std::uint32_t>(libusb_get_bus_number(d->dev)) << 8) |
                         libusb_get_device_address(d->dev);
        g_list.push_back(l);
    }
    ftdi_list_free(&devices);
    ftdi_free(ftdi);
    return FtStatus::Ok;
}

// SPI channel i is the i-th high-speed chip of g_list, so channel numbers shift when an
// enumeration changes the list.
std::vector<std::size_t> SpiChannels() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < g_list.size(); ++i) {
        if ((g_list[i].record.Flags & FT_FLAGS_HISPEED) != 0)
            out.push_back(i);
    }
    return out;
}

// The caller holds g_mutex. A chip already open through this code is refused, and only interface A
// is opened.
FT_STATUS OpenListed(std::size_t index, bool spi, FT_HANDLE* handle) {
    if (handle == nullptr)
        return FtStatus::InvalidParameter;
    *handle = nullptr;
    if (index >= g_list.size())
        return FtStatus::DeviceNotFound;
    if (IsOpenHere(g_list[index].device))
        return FtStatus::DeviceNotOpened;
    auto d = std::make_unique<Device>();
    d->ftdi = ftdi_new();
    if (d->ftdi == nullptr)
        return FtStatus::OtherError;
    ftdi_set_interface(d->ftdi, INTERFACE_A);
    if (ftdi_usb_open_dev(d->ftdi, g_list[index].device) != 0) {
        ftdi_free(d->ftdi);
        return FtStatus::DeviceNotOpened;
    }
    // Every handle starts from the reset bit mode, whatever mode the chip was left in.
    ftdi_set_bitmode(d->ftdi, 0, BITMODE_RESET);
    d->spi = spi;
    d->usb = g_list[index].device;
    const std::uintptr_t id = g_nextHandle++;
    g_handles.emplace(id, std::move(d));
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FtStatus::Ok;
}

// A handle of the other kind (serial versus SPI) is not found, so each call family accepts only
// its own handles.
Device* Find(FT_HANDLE handle, bool spi) {
    std::lock_guard lock(g_mutex);
    const auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == g_handles.end() || it->second->spi != spi ? nullptr : it->second.get();
}

// The entry leaves the map under g_mutex, so no later Find returns it. Taking the device lock
// afterwards waits for a call already running on it.
FT_STATUS CloseOpened(FT_HANDLE handle, bool spi) {
    std::unique_ptr<Device> d;
    {
        std::lock_guard lock(g_mutex);
        const auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == g_handles.end() || it->second->spi != spi)
            return FtStatus::InvalidHandle;
        d = std::move(it->second);
        g_handles.erase(it);
    }
    std::lock_guard lock(d->mutex);
    // SPI channels leave MPSSE mode before the close.
    if (spi)
        ftdi_set_bitmode(d->ftdi, 0, BITMODE_RESET);
    const int closed = ftdi_usb_close(d->ftdi);
    ftdi_free(d->ftdi);
    // The context is freed whatever the close returned.
    return closed == 0 ? FtStatus::Ok : FtStatus::IoError;
}

// Runs `fn(device)` under the device's lock.
template <class Fn>
FT_STATUS With(FT_HANDLE handle, bool spi, Fn&& fn) {
    Device* d = Find(handle, spi);
    // An unknown or wrong-kind handle returns InvalidHandle without calling fn.
    if (d == nullptr)
        return FtStatus::InvalidHandle;
    std::lock_guard lock(d->mutex);
    return fn(*d);
}

FT_STATUS Status(int libftdiResult) {
    // libftdi reports errors as negative results; zero and positive ones count as success.
    return libftdiResult < 0 ? FtStatus::IoError : FtStatus::Ok;
}

// Loops until all n bytes are written. A call that writes nothing counts as an error, so the loop
// cannot spin.
FT_STATUS WriteAll(Device& d, const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const int w = ftdi_write_data(d.ftdi, data + done, static_cast<int>(n - done));
        if (w <= 0)
            return FtStatus::IoError;
        done += static_cast<std::size_t>(w);
    }
    return FtStatus::Ok;
}

// Retries reads that return 0 bytes, up to kReadPolls calls. Asking for 3 bytes, reads of 1, 0 and
// 2 end Ok after three calls; anything still short after the last poll is IoError.
FT_STATUS ReadAll(Device& d, std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    for (int polls = 0; done < n && polls < kReadPolls; ++polls) {
        const int r = ftdi_read_data(d.ftdi, data + done, static_cast<int>(n - done));
        if (r < 0)
            return FtStatus::IoError;
        done += static_cast<std::size_t>(r);
    }
    return done == n ? FtStatus::Ok : FtStatus::IoError;
}

// The user area begins behind the serial-number string of the EEPROM.
FT_STATUS UserAreaAddress(Device& d, int& byteAddress) {
    // Loads the EEPROM into libftdi's buffer, which ftdi_get_eeprom_buf then copies out.
    if (ftdi_read_eeprom(d.ftdi) < 0)
        return FtStatus::EepromReadFailed;
    unsigned char image[256] = {};
    if (ftdi_get_eeprom_buf(d.ftdi, image, sizeof image) < 0)
        return FtStatus::EepromReadFailed;
    // Bytes 0x12 (low seven bits) and 0x13 are read as the serial string's offset and length.
    const int serialOffset = image[0x12] & 0x7F;
    const int serialLength = image[0x13];
    // Rounds offset plus length up to even: offset 26 with length 19 gives 46, and with length 18
    // gives 44.
    byteAddress = (serialOffset + serialLength + 1) & ~1;
    // The four user bytes must fit inside the 256-byte image.
    return byteAddress + 4 <= static_cast<int>(sizeof image) ? FtStatus::Ok
                                                             : FtStatus::EepromReadFailed;
}

// Sets the low-byte lines to value, keeping the fixed directions.
FT_STATUS SetLowByte(Device& d, std::uint8_t value) {
    const std::uint8_t cmd[] = {kSetLowByte, value, kLowDirection};
    return WriteAll(d, cmd, sizeof cmd);
}

}  // namespace

// Re-enumerates, and the list, detail and open calls then index the list built here. On failure
// count is 0.
extern "C" FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
    if (count == nullptr)
        return FtStatus::InvalidParameter;
    std::lock_guard lock(g_mutex);
    const FT_STATUS s = Enumerate();
    *count = s == FtStatus::Ok ? static_cast<std::uint32_t>(g_list.size()) : 0;
    return s;
}

extern "C" FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return FtStatus::InvalidParameter;
    std::lock_guard lock(g_mutex);
    // Copies at most *count records but reports the full count, so a caller can tell its array was
    // too short.
    const std::size_t room = *count;
    for (std::size_t i = 0; i < g_list.size() && i < room; ++i)
        list[i] = g_list[i].record;
    *count = static_cast<std::uint32_t>(g_list.size());
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                            std::uint32_t* type, std::uint32_t* id,
                                            std::uint32_t* locId, char* serial, char* description,
                                            FT_HANDLE* handle) {
    std::lock_guard lock(g_mutex);
    // Indexes the last enumeration; on success handle is set to null.
    if (index >= g_list.size())
        return FtStatus::DeviceNotFound;
    const FT_DEVICE_LIST_INFO_NODE& r = g_list[index].record;
    if (flags != nullptr)
        *flags = r.Flags;
    if (type != nullptr)
        *type = r.Type;
    if (id != nullptr)
        *id = r.ID;
    if (locId != nullptr)
        *locId = r.LocId;
    if (serial != nullptr)
        std::memcpy(serial, r.SerialNumber, sizeof r.SerialNumber);
    if (description != nullptr)
        std::memcpy(description, r.Description, sizeof r.Description);
    if (handle != nullptr)
        *handle = nullptr;
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_Open(std::int32_t index, FT_HANDLE* handle) {
    std::lock_guard lock(g_mutex);
    // index is a position in the last enumeration; a negative one is not found.
    if (index < 0)
        return FtStatus::DeviceNotFound;
    return OpenListed(static_cast<std::size_t>(index), false, handle);
}

extern "C" FT_STATUS FT_Close(FT_HANDLE handle) {
    return CloseOpened(handle, false);
}

extern "C" FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t size,
                             std::uint32_t* read) {
    if (buffer == nullptr || read == nullptr)
        return FtStatus::InvalidParameter;
    *read = 0;
    return With(handle, false, [&](Device& d) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::uint32_t n = 0;
        // Bytes read ahead by FT_GetStatus come first, in arrival order.
        while (n < size && !d.received.empty()) {
            out[n++] = d.received.front();
            d.received.pop_front();
        }
        // The rest comes from one libftdi read, which may return fewer bytes. With size 10 and 4
        // bytes queued, 4 are copied, 6 are asked for, and *read reports what actually came.
        if (n < size) {
            const int r = ftdi_read_data(d.ftdi, out + n, static_cast<int>(size - n));
            if (r < 0)
                return FtStatus::IoError;
            n += static_cast<std::uint32_t>(r);
        }
        *read = n;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t size,
                              std::uint32_t* written) {
    if (buffer == nullptr || written == nullptr)
        return FtStatus::InvalidParameter;
    *written = 0;
    return With(handle, false, [&](Device& d) {
        // A single write call, so *written may be less than size.
        const int w = ftdi_write_data(d.ftdi, static_cast<const unsigned char*>(buffer),
                                      static_cast<int>(size));
        if (w < 0)
            return FtStatus::IoError;
        *written = static_cast<std::uint32_t>(w);
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return With(handle, false, [&](Device& d) {
        // Purging receive also drops the read-ahead bytes, which FT_Read would otherwise still
        // return.
        if ((mask & FT_PURGE_RX) != 0) {
            d.received.clear();
            if (ftdi_tciflush(d.ftdi) < 0)
                return FtStatus::IoError;
        }
        if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(d.ftdi) < 0)
            return FtStatus::IoError;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_CyclePort(FT_HANDLE handle) {
    return With(handle, false, [](Device& d) { return Status(ftdi_usb_reset(d.ftdi)); });
}

extern "C" FT_STATUS FT_EE_UARead(FT_HANDLE handle, std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t* read) {
    if (data == nullptr || read == nullptr)
        return FtStatus::InvalidParameter;
    *read = 0;
    return With(handle, false, [&](Device& d) {
        int start = 0;
        if (const FT_STATUS s = UserAreaAddress(d, start); s != FtStatus::Ok)
            return s;
        unsigned char image[256] = {};
        // Copies out the image that UserAreaAddress just loaded.
        ftdi_get_eeprom_buf(d.ftdi, image, sizeof image);
        // At most four user bytes are returned, however large size is.
        const std::uint32_t n = std::min<std::uint32_t>(size, 4);
        std::memcpy(data, image + start, n);
        *read = n;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const std::uint8_t* data, std::uint32_t size) {
    // Exactly four bytes are accepted.
    if (data == nullptr || size != 4)
        return FtStatus::InvalidParameter;
    return With(handle, false, [&](Device& d) {
        int start = 0;
        if (UserAreaAddress(d, start) != FtStatus::Ok)
            return FtStatus::EepromWriteFailed;
        for (int word = 0; word < 2; ++word) {
            // Low byte first: bytes 0x11, 0x22, 0x33, 0x44 at byte 46 give word 23 = 0x2211 and
            // word 24 = 0x4433.
            const auto value =
                static_cast<unsigned short>(data[2 * word] | (data[2 * word + 1] << 8));
            if (ftdi_write_eeprom_location(d.ftdi, start / 2 + word, value) < 0)
                return FtStatus::EepromWriteFailed;
        }
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t* rx, std::uint32_t* tx,
                                  std::uint32_t* event) {
    // tx and event always stay 0.
    if (rx == nullptr || tx == nullptr || event == nullptr)
        return FtStatus::InvalidParameter;
    *rx = *tx = *event = 0;
    return With(handle, false, [&](Device& d) {
        // libftdi has no queue count: what arrived is read ahead and counted.
        std::uint8_t chunk[4096];
        const int r = ftdi_read_data(d.ftdi, chunk, sizeof chunk);
        if (r < 0)
            return FtStatus::IoError;
        d.received.insert(d.received.end(), chunk, chunk + r);
        *rx = static_cast<std::uint32_t>(d.received.size());
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                      char* serial, char* description, void* /*reserved*/) {
    // Find releases g_mutex before it is taken again to scan the list.
    Device* d = Find(handle, false);
    if (d == nullptr)
        return FtStatus::InvalidHandle;
    std::lock_guard lock(g_mutex);
    for (const auto& l : g_list) {
        if (l.device != d->usb)
            continue;
        if (type != nullptr)
            *type = l.record.Type;
        if (id != nullptr)
            *id = l.record.ID;
        if (serial != nullptr)
            std::memcpy(serial, l.record.SerialNumber, sizeof l.record.SerialNumber);
        if (description != nullptr)
            std::memcpy(description, l.record.Description, sizeof l.record.Description);
        return FtStatus::Ok;
    }
    // A handle whose chip a newer enumeration no longer lists gives DeviceNotFound.
    return FtStatus::DeviceNotFound;
}

extern "C" FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud) {
    return With(handle, false, [&](Device& d) {
        // Any libftdi failure is reported as InvalidBaudRate.
        return ftdi_set_baudrate(d.ftdi, static_cast<int>(baud)) < 0 ? FtStatus::InvalidBaudRate
                                                                     : FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                               std::uint8_t stopBits, std::uint8_t parity) {
    // Accepts word length 7 or 8, stop bits 0 (meaning one) or 2, and parity 0 to 4, passed on as
    // libftdi's parity value.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
        return FtStatus::InvalidParameter;
    return With(handle, false, [&](Device& d) {
        return Status(ftdi_set_line_property(d.ftdi, wordLength == 7 ? BITS_7 : BITS_8,
                                             stopBits == 2 ? STOP_BIT_2 : STOP_BIT_1,
                                             static_cast<ftdi_parity_type>(parity)));
    });
}

extern "C" FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
    return With(handle, false, [&](Device& d) {
        // Zero timeouts become 1 ms.
        d.ftdi->usb_read_timeout = static_cast<int>(std::max<std::uint32_t>(readMs, 1));
        d.ftdi->usb_write_timeout = static_cast<int>(std::max<std::uint32_t>(writeMs, 1));
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    return With(handle, false,
                [&](Device& d) { return Status(ftdi_set_latency_timer(d.ftdi, ms)); });
}

extern "C" FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inSize,
                                         std::uint32_t outSize) {
    return With(handle, false, [&](Device& d) {
        // The sizes go straight to libftdi's transfer chunk sizes, and either failing gives
        // InvalidParameter.
        if (ftdi_read_data_set_chunksize(d.ftdi, inSize) < 0 ||
            ftdi_write_data_set_chunksize(d.ftdi, outSize) < 0)
            return FtStatus::InvalidParameter;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FTID_GetChipIDFromHandle(FT_HANDLE /*handle*/, std::uint32_t* chipId) {
    // libftdi offers no chip identity; nothing in the suite asks for it.
    if (chipId != nullptr)
        *chipId = 0;
    return FtStatus::NotSupported;
}

extern "C" FT_STATUS SPI_GetNumChannels(std::uint32_t* count) {
    if (count == nullptr)
        return FtStatus::InvalidParameter;
    std::lock_guard lock(g_mutex);
    *count = 0;
    // Re-enumerates first, so channel indexes refer to the new list.
    if (const FT_STATUS s = Enumerate(); s != FtStatus::Ok)
        return s;
    *count = static_cast<std::uint32_t>(SpiChannels().size());
    return FtStatus::Ok;
}

extern "C" FT_STATUS SPI_GetChannelInfo(std::uint32_t index, FT_DEVICE_LIST_INFO_NODE* info) {
    if (info == nullptr)
        return FtStatus::InvalidParameter;
    std::lock_guard lock(g_mutex);
    // Uses the last enumeration without refreshing it.
    const auto channels = SpiChannels();
    if (index >= channels.size())
        return FtStatus::DeviceNotFound;
    *info = g_list[channels[index]].record;
    return FtStatus::Ok;
}

extern "C" FT_STATUS SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    std::lock_guard lock(g_mutex);
    const auto channels = SpiChannels();
    if (index >= channels.size())
        return FtStatus::DeviceNotFound;
    // Maps the SPI index through SpiChannels to the listed chip and opens it as an SPI handle.
    return OpenListed(channels[index], true, handle);
}

extern "C" FT_STATUS SPI_InitChannel(FT_HANDLE handle, ChannelConfig* config) {
    // ClockRate must lie between 1 and kBaseClock / 2, that is 30 MHz.
    if (config == nullptr || config->ClockRate == 0 || config->ClockRate > kBaseClock / 2)
        return FtStatus::InvalidParameter;
    return With(handle, true, [&](Device& d) {
        // Resets the chip and moves it from bit-mode reset into MPSSE before any command is sent.
        if (ftdi_usb_reset(d.ftdi) < 0 ||
            ftdi_set_latency_timer(d.ftdi, config->LatencyTimer) < 0 ||
            ftdi_set_bitmode(d.ftdi, 0, BITMODE_RESET) < 0 ||
            ftdi_set_bitmode(d.ftdi, 0, BITMODE_MPSSE) < 0)
            return FtStatus::IoError;
        d.configOptions = config->configOptions;
        // Modes 2 and 3 idle with the clock high; chip select idles inactive (high).
        const bool clockIdleHigh = (config->configOptions & 0x02) != 0;
        // This gives 0x08 alone, or 0x09 when the clock idles high.
        d.lowValue = static_cast<std::uint8_t>(kChipSelect | (clockIdleHigh ? kSck : 0));
        // 1 MHz gives 60'000'000 / 2'000'000 - 1 = 29, and 30 MHz gives 0. The divisor goes out
        // low byte first.
        const std::uint32_t divisor = kBaseClock / (2 * config->ClockRate) - 1;
        // Turns the clocking options off, sets the divisor, then puts the lines at idle with their
        // directions, all in one write.
        const std::uint8_t setup[] = {kDivideBy5Off,
                                      kAdaptiveOff,
                                      kThreePhaseOff,
                                      kLoopbackOff,
                                      kClockDivisor,
                                      static_cast<std::uint8_t>(divisor),
                                      static_cast<std::uint8_t>(divisor >> 8),
                                      kSetLowByte,
                                      d.lowValue,
                                      kLowDirection};
        return WriteAll(d, setup, sizeof setup);
    });
}

extern "C" FT_STATUS SPI_CloseChannel(FT_HANDLE handle) {
    return CloseOpened(handle, true);
}

namespace {

// One transfer framed by chip select: `data` out, or `size` bytes in.
FT_STATUS Transfer(Device& d, const std::uint8_t* out, std::uint8_t* in, std::uint32_t size,
                   std::uint32_t options) {
    // Mode 0 and 2 (phase 0): data change on the trailing edge, sampled on the
    // leading one; the leading edge is the falling one in mode 2.
    const bool mode2 = (d.configOptions & 0x03) == 2;
    const std::uint8_t write = kWriteBytes | (mode2 ? 0x00 : 0x01);
    const std::uint8_t read = kReadBytes | (mode2 ? 0x04 : 0x00);
    // Bit 1 of options frames the transfer with chip select driven low.
    const bool framed = (options & 0x02) != 0;
    if (framed &&
        SetLowByte(d, static_cast<std::uint8_t>(d.lowValue & ~kChipSelect)) != FtStatus::Ok)
        return FtStatus::IoError;
    std::uint32_t done = 0;
    while (done < size) {
        // The length field holds n - 1 in 16 bits, so one command carries at most 65536 bytes:
        // 70000 bytes go as 65536 and 4464.
        const std::uint32_t n = std::min<std::uint32_t>(size - done, 65536);
        std::vector<std::uint8_t> cmd = {out != nullptr ? write : read,
                                         static_cast<std::uint8_t>(n - 1),
                                         static_cast<std::uint8_t>((n - 1) >> 8)};
        if (out != nullptr)
            cmd.insert(cmd.end(), out + done, out + done + n);
        else
            cmd.push_back(kSendImmediate);
        if (WriteAll(d, cmd.data(), cmd.size()) != FtStatus::Ok)
            return FtStatus::IoError;
        // Each chunk's bytes are read before the next command goes out.
        if (in != nullptr && ReadAll(d, in + done, n) != FtStatus::Ok)
            return FtStatus::IoError;
        done += n;
    }
    // Raises chip select again after the last chunk.
    if (framed && SetLowByte(d, d.lowValue) != FtStatus::Ok)
        return FtStatus::IoError;
    return FtStatus::Ok;
}

}  // namespace

extern "C" FT_STATUS SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                              std::uint32_t* transferred, std::uint32_t options) {
    // Option bit 0 is refused.
    if (buffer == nullptr || transferred == nullptr || (options & 1u) != 0)
        return FtStatus::InvalidParameter;
    *transferred = 0;
    return With(handle, true, [&](Device& d) {
        const FT_STATUS s = Transfer(d, nullptr, buffer, size, options);
        // *transferred is size only after full success, and 0 otherwise.
        if (s == FtStatus::Ok)
            *transferred = size;
        return s;
    });
}

extern "C" FT_STATUS SPI_Write(FT_HANDLE handle, const std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t* transferred, std::uint32_t options) {
    if (buffer == nullptr || transferred == nullptr || (options & 1u) != 0)
        return FtStatus::InvalidParameter;
    *transferred = 0;
    return With(handle, true, [&](Device& d) {
        const FT_STATUS s = Transfer(d, buffer, nullptr, size, options);
        if (s == FtStatus::Ok)
            *transferred = size;
        return s;
    });
}

// Always reports not busy, since each transfer finishes inside its own call under the device lock.
extern "C" FT_STATUS SPI_IsBusy(FT_HANDLE handle, std::uint8_t* busy) {
    if (busy == nullptr)
        return FtStatus::InvalidParameter;
    *busy = 0;
    return With(handle, true, [](Device&) { return FtStatus::Ok; });
}

extern "C" FT_STATUS SPI_ChangeCS(FT_HANDLE handle, std::uint32_t configOptions) {
    return With(handle, true, [&](Device& d) {
        // Only stored here: the next Transfer takes its mode from it, while the line idle levels
        // stay as SPI_InitChannel set them.
        d.configOptions = configOptions;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_WriteGPIO(FT_HANDLE handle, std::uint8_t direction, std::uint8_t value) {
    return With(handle, true, [&](Device& d) {
        // Drives the high-byte lines: value gives their levels and direction says which are
        // outputs.
        const std::uint8_t cmd[] = {kSetHighByte, value, direction};
        return WriteAll(d, cmd, sizeof cmd);
    });
}

extern "C" FT_STATUS FT_ReadGPIO(FT_HANDLE handle, std::uint8_t* value) {
    if (value == nullptr)
        return FtStatus::InvalidParameter;
    *value = 0;
    return With(handle, true, [&](Device& d) {
        // Send-immediate returns the one-byte reply without waiting for the latency timer.
        const std::uint8_t cmd[] = {kReadHighByte, kSendImmediate};
        if (WriteAll(d, cmd, sizeof cmd) != FtStatus::Ok)
            return FtStatus::IoError;
        // Exactly one byte must arrive within kReadPolls reads.
        return ReadAll(d, value, 1);
    });
}
