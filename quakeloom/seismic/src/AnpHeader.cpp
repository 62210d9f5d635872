/*
 * Reads and writes ANP headers. Parse reads the file up to kMaxFileBytes, turns CR LF into LF and
 * CP1251 into UTF-8, and hands the text (empty when unreadable) to ParseText. ParseText needs the
 * keyword "COMMENT": what stands before it becomes the comment. Every other field is the text
 * after its key, up to a tab or line feed. Values are cut to kMaxChars; ToFieldBlock converts them
 * back to CP1251 in fixed, zero-filled slots.
 */
#include "seismic/AnpHeader.h"

#include <cstring>

#include "seismic/NumberText.h"
#include "velkor/platform/text.h"

namespace {

std::string TextOf(const std::string& bytes) {
    // Text mode: CR LF reads as one line feed.
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            text += bytes[i];
    return velkor::platform::Cp1251ToUtf8(text);
}

std::string TrimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    // Only spaces are trimmed; tabs and other blanks stay in the value.
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string GetAnpValue(const std::string& text, const std::string& key) {
    // The first occurrence anywhere counts, even inside a longer word or an earlier value.
    const auto at = text.find(key);
    if (at == std::string::npos || key.empty())
        return {};
    const std::string rest = text.substr(at);
    const auto tab = rest.find('\t');
    const auto lf = rest.find('\n');
    std::size_t end = rest.size();
    // The value ends at a tab only when one comes before the line feed. With no line feed it runs
    // to the end of the text, tabs included, e.g. "FRQ 100\tx" gives "100\tx".
    if (lf != std::string::npos)
        end = (tab != std::string::npos && tab < lf) ? tab : lf;
    return TrimBlanks(rest.substr(key.size(), end - key.size()));
}

velkor::platform::FileReadResult AnpHeader::Parse(const std::string& anpPath) {
    velkor::platform::FileReadResult read =
        velkor::platform::ReadRegularFile(anpPath, kMaxFileBytes);
    ParseText(read ? TextOf(read.bytes) : std::string());
    // The bytes are cleared, so the caller gets only the read status, error and size.
    read.bytes.clear();
    return read;
}

void AnpHeader::ParseText(const std::string& text) {
    const auto comment = text.find("COMMENT");
    // Without the keyword no field is set, and earlier values stay.
    if (text.empty() || comment == std::string::npos)
        return;
    // Everything in front of the keyword, less the line feed that ends line 1.
    Set(kComment, text.substr(0, comment == 0 ? 0 : comment - 1));
    static constexpr Field kOrder[] = {kFrq,     kStart,   kDate,      kConvert, kGain,
                                       kAbsVolt, kTmi,     kFrl,       kFrh,     kFormat,
                                       kChannel, kTypeAdc, kNumberAdc, kSerial,  kMaxLevel,
                                       kSense,   kAmpl,    kRefer,     kAfch,    kDc};
    for (Field f : kOrder)
        Set(f, GetAnpValue(text, velkor::controls::kAnpKeys[f]));
}

void AnpHeader::Set(Field f, const std::string& value) {
    // Every stored value passes through CutToChars, so a field never exceeds kMaxChars.
    fields_[f] = seismic::CutToChars(value, kMaxChars);
}

double AnpHeader::Frequency() const {
    return seismic::ParseLeadingDouble(fields_[kFrq]);
}

velkor::controls::AnpFieldBlock AnpHeader::ToFieldBlock() const {
    velkor::controls::AnpFieldBlock block{};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const std::string bytes = velkor::platform::Utf8ToCp1251(fields_[i]);
        // The block starts zeroed, so shorter values are zero-padded; a value of exactly kMaxChars
        // bytes has no terminator.
        std::memcpy(block[i].data(), bytes.data(), std::min(bytes.size(), kMaxChars));
    }
    return block;
}
