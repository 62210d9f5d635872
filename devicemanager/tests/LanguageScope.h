// The device manager's tests: a language chosen for one test and the one
// chosen before it restored afterwards.
#pragma once

#include "velkor/devicemanager/ui/string_table.h"

namespace devicemanager_test {

class LanguageScope {
public:
    explicit LanguageScope(velkor::strings::language lang)
        : saved_(velkor::strings::current_language()) {
        velkor::strings::set_language(lang);
    }
    ~LanguageScope() { velkor::strings::set_language(saved_); }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    velkor::strings::language saved_;
};

}  // namespace devicemanager_test
