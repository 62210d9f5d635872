// The two HTML reports of a configuration (parameter values, and Modbus
// register addresses) and the text forms of parameter values.
//
// Device texts (structure and parameter names, descriptions, values, list
// items) and the file name are HTML-escaped in the reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/HtmlWriter.h"

namespace ConfigReportResult {
inline constexpr int Ok = 0;
inline constexpr int BadName = -1;
inline constexpr int EmptyImage = -2;
inline constexpr int EmptyDescriptors = -3;
inline constexpr int CreateFailed = -4;
inline constexpr int NoStream = -5;
// Anything else: the result of HtmlWriter::Save.
}  // namespace ConfigReportResult

// folder/fileName[.html] with every parameter's value. The report is written
// beside its place and put there only when whole, so a failure keeps the
// earlier one; only a regular file, or nothing yet, is replaced, and nothing
// waits; `why`, when given, gets one line naming the file and the cause when
// it is not written.
int WriteConfigReport(std::string_view fileName, const ConfigurationImage& image,
                      const DescriptorImage& descriptors, std::string_view folder,
                      std::string* why = nullptr);
// folder/fileName[.html] with the register address of every parameter;
// structures of type 186 only when `includeType186`. As above.
int WriteRegisterMapReport(std::string_view fileName, const ConfigurationImage& image,
                           const DescriptorImage& descriptors, bool includeType186,
                           std::string_view folder, std::string* why = nullptr);

// The documents the two writers save, built in memory.
HtmlWriter BuildConfigReport(std::string_view fileName, const ConfigurationImage& image,
                             const DescriptorImage& descriptors);
HtmlWriter BuildRegisterMapReport(std::string_view fileName, const ConfigurationImage& image,
                                  const DescriptorImage& descriptors, bool includeType186);

// The text of a value. `descriptor` is the parameter's descriptor entry (its
// lists are read from it), `value` the value bytes; a value shorter than the
// type needs gives the empty text. Texts (types 1 and 9) are read up to their
// NUL, at most 16 bytes and at most the parameter's count.
std::string FormatParamValue(std::span<const std::uint8_t> descriptor,
                             std::span<const std::uint8_t> value, unsigned type);
// The allowed values of a parameter as texts.
std::vector<std::string> FormatParamText(std::span<const std::uint8_t> descriptor, unsigned type);

// The shortest text that reads back as the very same float: two values that
// differ never show alike, and a value copied from a report is not rounded.
std::string FormatFloat(float value);
// Signed seconds since 1970 in local time, as "Thu Jan 01 00:00:00 1970\n"
// (the day of the month with two digits); empty when it cannot be converted.
std::string FormatAscTime(std::int32_t seconds);
