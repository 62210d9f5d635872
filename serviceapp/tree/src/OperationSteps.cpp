/*
 * Maps an operation mode number to the texts the window shows while it runs, and to the step the
 * window takes when it ends. The two switches are independent but cover the same modes 1 to 19.
 * Any other mode gets empty texts and FollowUp::Nothing.
 */
#include "serviceapp/tree/OperationSteps.h"

OperationTexts OperationTextsOf(std::uint16_t mode) {
    // These are static arrays shared by several modes. Their storage outlives the call, so the
    // returned pointers stay valid.
    static const char kSearch[] = "Прервать поиск";
    static const char kProcess[] = "Прервать процесс";
    static const char kDiagnostics[] = "Остановить диагностику";
    switch (mode) {
        case 1:
        case 2:
        case 3:
            return {"Поиск устройств...", kSearch};
        case 4:
            return {"Чтение ошибок...", "Прервать чтение"};
        case 5:
            return {"Обновление ПО...", "Прервать обновление"};
        // Mode 6 shows no status text, yet it still has an abort button.
        case 6:
            return {"", kProcess};
        case 7:
        case 8:
            return {"Рестарт устройств...", "Прервать рестарт"};
        case 9:
            return {"Генерация таблицы адресов...", kProcess};
        case 10:
            return {"Сохранение конфигурации устройств...", kProcess};
        case 11:
            return {"Инициализация устройств...", "Прервать инициализацию"};
        case 12:
            return {"Восстановление конфигурации устройств...", kProcess};
        case 13:
            return {"Восстановление конфигурации устройств после обновления ПО...", kProcess};
        case 14:
            return {"Настройка скорости обмена устройств...", kProcess};
        case 15:
            return {"Диганостика обмена данными...", kDiagnostics};
        case 16:
            return {"Диганостика синхронизации линии...", kDiagnostics};
        case 17:
            return {"Диганостика синхронизации сети...", kDiagnostics};
        case 18:
            return {"Диганостика качества данных...", kDiagnostics};
        case 19:
            return {"Работа в режиме OPC-сервера...", "Остановить OPC-сервер"};
        default:
            // The default-constructed OperationTexts carries empty strings for both fields, not
            // null pointers.
            return {};
    }
}

// The interrupted flag changes the result only for modes 5, 8, 9, 10 and 11. An abort of 5, 9 or
// 10 ends the chain with Nothing. An abort of 8 or 11 still leads to a plain search.
FollowUp FollowUpOf(std::uint16_t mode, bool interrupted) {
    switch (mode) {
        case 1:
        case 2:
        case 3:
            return FollowUp::AfterSearch;
        case 5:
            return interrupted ? FollowUp::Nothing : FollowUp::RestartAfterUpdate;
        case 7:
            // Mode 7 is followed by a search whether or not it was interrupted.
            return FollowUp::Search;
        case 8:
            return interrupted ? FollowUp::Search : FollowUp::SearchAfterRestart;
        case 9:
            return interrupted ? FollowUp::Nothing : FollowUp::OpenAddressTables;
        case 10:
            return interrupted ? FollowUp::Nothing : FollowUp::StartFirmwareUpdate;
        case 11:
            return interrupted ? FollowUp::Search : FollowUp::BaudStepThenSearch;
        case 12:
        case 13:
        case 14:
            // Modes 12 to 14 always go on to the restore step, even when interrupted.
            return FollowUp::RestoreStep;
        case 15:
        case 16:
        case 17:
        case 18:
            return FollowUp::CloseDiagnostics;
        case 19:
            return FollowUp::StopOpcServer;
        default:
            // Mode 4, mode 6, mode 0 and modes above 19 have no follow-up.
            return FollowUp::Nothing;
    }
}
