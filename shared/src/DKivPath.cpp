/*
 * Both key lookups go through Text to the same-named methods of the object Text passes in,
 * returning their strings.
 */
#include "shared/DKivPath.h"

std::string CDKivPath::GetValue(const std::string& key) {
    return Text([&](auto& c) { return c.GetValue(key); });
}

std::string CDKivPath::GetPath(const std::string& key) {
    return Text([&](auto& c) { return c.GetPath(key); });
}
