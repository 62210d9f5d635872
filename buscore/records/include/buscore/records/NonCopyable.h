#pragma once

// Base of objects owned through pointers and never copied (masters, codecs,
// function modules, works, the facade).
class CNonCopyable {
public:
    CNonCopyable() = default;
    virtual ~CNonCopyable() = default;
    CNonCopyable(const CNonCopyable&) = delete;
    CNonCopyable& operator=(const CNonCopyable&) = delete;
};
