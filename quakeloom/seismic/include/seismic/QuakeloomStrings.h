// The configurator's texts, in Russian and in a language-neutral (English) copy.
#pragma once

namespace seismic {

enum class Language { Russian, Neutral };

// One text in the program's language: every text the program shows, message
// boxes included, follows the same choice as the string table.
inline const char* Pick(Language language, const char* russian, const char* neutral) {
    return language == Language::Russian ? russian : neutral;
}

// Text number 1 to 12 (title, group and label texts, the file filter, the folder
// browser's title and the button); empty for another number.
const char* QuakeloomString(int id, Language language);

}  // namespace seismic
