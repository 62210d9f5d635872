// The device manager's string table: every visible text in a neutral (English)
// and a Russian copy, keyed by string id. The table and the named ids
// (velkor::strings::id, "string_ids.h") are generated from strings.tsv.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::strings {

enum class language { neutral, russian };

struct entry {
    int id;
    const char* name;
    const char* neutral;  // nullptr: this language lacks the string
    const char* russian;
};

extern const entry table[];
extern const ::std::size_t table_size;

// Russian for a locale name starting with "ru" (ru, ru_RU.UTF-8, ...), else neutral.
language language_for_locale(::std::string_view locale);
// The user's language from LC_ALL, LC_MESSAGES, LANG (the first one set).
language language_from_environment();

// The language of the texts; the environment's until set (tests set it).
language current_language();
void set_language(language lang);

// The text of `id` in `lang`; nothing when the table lacks it in that language.
::std::optional<::std::string_view> find(int id, language lang);
inline ::std::optional<::std::string_view> find(int id) {
    return find(id, current_language());
}

// The text of `id` in the current language with each "%s" replaced by the
// next of `args` (a "%s" beyond them is dropped); empty when the table lacks
// it. The model words its reasons with it, so that a window shows them in its
// own language.
::std::string format(int id, ::std::initializer_list<::std::string_view> args = {});

// The system's reason for `error` (an errno) in the current language, never
// in the process's locale: strerror follows the locale the toolkit set, which
// need not be the window's. `writing`: the reason of a write (a missing
// folder, no right to write).
::std::string system_reason(int error, bool writing = false);

// A device category as the window shows it: the category texts are kept and
// compared in Russian ("Анализатор", "Контроллер" ...); shown in the current
// language. A text that is no category is shown as it is.
::std::string shown_category(::std::string_view stored);

}  // namespace velkor::strings
