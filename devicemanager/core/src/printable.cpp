/*
 * Exposes platform::Printable under the velkor namespace as printable.
 */
#include "velkor/devicemanager/printable.h"

#include "velkor/platform/text.h"

namespace velkor {

::std::string printable(::std::string_view text) {
    return platform::Printable(text);
}

}  // namespace velkor
