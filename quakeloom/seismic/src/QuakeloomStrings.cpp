/*
 * Maps a numbered interface text to its Russian or neutral wording from one fixed table, returning
 * an empty string for any number outside it.
 */
#include "seismic/QuakeloomStrings.h"

namespace seismic {

const char* QuakeloomString(int id, Language language) {
    struct Text {
        const char* russian;
        const char* neutral;
    };
    // Each entry's index is its id, so the valid ids run from 1 to 12; entry 0 is never returned.
    static constexpr Text kTexts[] = {
        {"", ""},
        {"Конфигуратор сейсмосигналов", "Configurator of seismic signals"},
        {"Параметры сейсмостанций", "Parameters of seismic stations"},
        {"Параметры региона", "Region settings"},
        {"Параметры гипоцентра", "Parameters of hypocenter"},
        {"Файл параметров гипоцентра (*.xml)|*.xml|Все файлы (*.*)|*.*|",
         "File parameters of hypocenter (*.xml)|*.xml|Все файлы (*.*)|*.*|"},
        {"Исходные сигналы", "Original signals"},
        {"Фоновый шум", "Background noise"},
        {"P-фаза", "P-phase"},
        {"S-фаза", "S-phase"},
        {"Выбор директории сигналов...", "Signals directory selection..."},
        {"Рассчитанные сигналы", "Calculated signals"},
        {"Рассчитать", "Calculate"},
    };
    // The bound comes from the table's size, so a new entry widens it.
    if (id < 1 || id >= static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
        return "";
    // Any language but Russian gets the neutral text.
    return language == Language::Russian ? kTexts[id].russian : kTexts[id].neutral;
}

}  // namespace seismic
