/*
 * Tests the follow-up for each mode, both when the operation finishes and when it is interrupted,
 * and samples the status and abort texts, including the empty ones.
 */
#include "serviceapp/tree/OperationSteps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OperationSteps, FollowUps) {
    struct Case {
        std::uint16_t mode;
        FollowUp done;
        FollowUp interrupted;
    };
    using F = FollowUp;
    // Each case lists the follow-up for a normal end and then for an interrupted one. Modes 0 and
    // 20 check the default outside 1 to 19.
    const Case cases[] = {
        {1, F::AfterSearch, F::AfterSearch},
        {2, F::AfterSearch, F::AfterSearch},
        {3, F::AfterSearch, F::AfterSearch},
        {4, F::Nothing, F::Nothing},
        // The update chain: 10, 5, 8, 2; an abort anywhere ends it.
        {10, F::StartFirmwareUpdate, F::Nothing},
        {5, F::RestartAfterUpdate, F::Nothing},
        {8, F::SearchAfterRestart, F::Search},
        {6, F::Nothing, F::Nothing},
        {7, F::Search, F::Search},
        {9, F::OpenAddressTables, F::Nothing},
        {11, F::BaudStepThenSearch, F::Search},
        {12, F::RestoreStep, F::RestoreStep},
        {13, F::RestoreStep, F::RestoreStep},
        {14, F::RestoreStep, F::RestoreStep},
        {15, F::CloseDiagnostics, F::CloseDiagnostics},
        {18, F::CloseDiagnostics, F::CloseDiagnostics},
        {19, F::StopOpcServer, F::StopOpcServer},
        {0, F::Nothing, F::Nothing},
        {20, F::Nothing, F::Nothing},
    };
    for (const Case& c : cases) {
        // Streams the mode on a failure, so a mismatch shows which case broke.
        EXPECT_EQ(FollowUpOf(c.mode, false), c.done) << c.mode;
        EXPECT_EQ(FollowUpOf(c.mode, true), c.interrupted) << c.mode;
    }
}

TEST(OperationSteps, Texts) {
    EXPECT_EQ(std::string(OperationTextsOf(2).status), "Поиск устройств...");
    EXPECT_EQ(std::string(OperationTextsOf(2).abort), "Прервать поиск");
    EXPECT_EQ(std::string(OperationTextsOf(6).status), "");
    EXPECT_EQ(std::string(OperationTextsOf(6).abort), "Прервать процесс");
    EXPECT_EQ(std::string(OperationTextsOf(13).status),
              "Восстановление конфигурации устройств после обновления ПО...");
    EXPECT_EQ(std::string(OperationTextsOf(17).status), "Диганостика синхронизации сети...");
    EXPECT_EQ(std::string(OperationTextsOf(19).abort), "Остановить OPC-сервер");
    // Every mode from 1 to 19 has a non-empty abort text, including mode 6, whose status text is
    // empty.
    for (std::uint16_t mode = 1; mode <= 19; ++mode)
        EXPECT_NE(std::string(OperationTextsOf(mode).abort), "") << mode;
    // Mode 0 falls to the default, whose abort text is empty.
    EXPECT_EQ(std::string(OperationTextsOf(0).abort), "");
}

}  // namespace
