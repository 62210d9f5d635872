/*
 * Chooses the language of the texts and looks them up in the generated table. On first use the
 * language comes from the environment, unless set_language was called before, and it is kept in an
 * atomic. find scans the table by id, and format, shown_category and system_reason build on find
 * and the current language.
 */
#include "velkor/devicemanager/ui/string_table.h"

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace velkor::strings {

language language_for_locale(::std::string_view locale) {
    // An empty or one-character value gives neutral; the test ignores case, so "RU" and "ru_RU"
    // both give Russian.
    if (locale.size() < 2)
        return language::neutral;
    const auto lower = [](char c) {
        return static_cast<char>(::std::tolower(static_cast<unsigned char>(c)));
    };
    return lower(locale[0]) == 'r' && lower(locale[1]) == 'u' ? language::russian
                                                              : language::neutral;
}

language language_from_environment() {
    // The first variable that is set and non-empty decides, even when it names another language;
    // an empty LC_ALL is skipped.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = ::std::getenv(name);
        if (value != nullptr && *value != '\0')
            return language_for_locale(value);
    }
    return language::neutral;
}

namespace {

// -1 until the first use or set_language.
::std::atomic<int> chosen{-1};

}  // namespace

language current_language() {
    int value = chosen.load();
    // Threads may race here, and so may set_language: compare_exchange keeps whichever value was
    // stored first, and every caller then reads that value.
    if (value < 0) {
        int fresh = static_cast<int>(language_from_environment());
        chosen.compare_exchange_strong(value, fresh);
        value = chosen.load();
    }
    return static_cast<language>(value);
}

void set_language(language lang) {
    chosen.store(static_cast<int>(lang));
}

::std::optional<::std::string_view> find(int id, language lang) {
    // Linear scan, and the first entry with the id decides; a null text in the asked language
    // gives nothing, with no fallback to the other language.
    for (::std::size_t i = 0; i < table_size; ++i) {
        if (table[i].id != id)
            continue;
        const char* text = lang == language::russian ? table[i].russian : table[i].neutral;
        if (text == nullptr)
            return ::std::nullopt;
        return ::std::string_view(text);
    }
    return ::std::nullopt;
}

::std::string format(int id, ::std::initializer_list<::std::string_view> args) {
    const auto pattern = find(id);
    if (!pattern)
        return {};
    ::std::string out;
    auto arg = args.begin();
    for (::std::size_t i = 0; i < pattern->size(); ++i) {
        // A '%' not followed by 's' is copied as it is, and extra args are ignored; "%s of %s"
        // with {"3"} gives "3 of ".
        if ((*pattern)[i] == '%' && i + 1 < pattern->size() && (*pattern)[i + 1] == 's') {
            if (arg != args.end())
                out += *arg++;
            ++i;
        } else {
            out += (*pattern)[i];
        }
    }
    return out;
}

::std::string shown_category(::std::string_view stored) {
    static constexpr int categories[] = {
        id::category_analyzer,     id::category_adc_dac_module,  id::category_vibrometer,
        id::category_oscilloscope, id::category_seismic_station, id::category_undefined,
        id::category_controller,   id::category_smart_sensor,    id::category_usb_can,
    };
    for (const int category : categories) {
        // The stored text is compared with each category's Russian copy; a match is shown in the
        // current language, or as stored when that language lacks it.
        if (find(category, language::russian) == stored) {
            if (const auto shown = find(category))
                return ::std::string(*shown);
            break;
        }
    }
    return ::std::string(stored);
}

::std::string system_reason(int error, bool writing) {
    // Every language other than Russian gets the English system text.
    if (current_language() != language::russian)
        return platform::SystemErrorInEnglish(error);
    // Write errors take their own Russian wording, ahead of the general cases below.
    if (writing)
        return platform::WriteErrorInRussian(error);
    switch (error) {
        case EACCES:
        case EPERM:
            return "нет прав доступа";
        case ENOENT:
            return "нет такого файла или папки";
        default:
            return platform::SystemErrorInRussian(error);
    }
}

}  // namespace velkor::strings
