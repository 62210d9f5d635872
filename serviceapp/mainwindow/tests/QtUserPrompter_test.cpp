// The masters' prompts shown from a worker thread: answered with OK, or closed
// by a stop of the process that asked.
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QtTestApp.h"
#include "serviceapp/mainwindow/QtUserPrompter.h"

namespace {

const char kPowerCycle[] = "Переподключите питание и нажмите ОК!!!";

QMessageBox* ShownBox(QWidget& window) {
    for (QMessageBox* box : window.findChildren<QMessageBox*>())
        if (box->isVisible())
            return box;
    return nullptr;
}

// A worker that shows a prompt and waits on it, as a master's restart does.
struct Worker {
    Worker(IUserPrompter& prompter, std::shared_ptr<CUserPrompt> prompt)
        : thread([&prompter, prompt, this] {
              prompter.Show(prompt);
              answered = prompt->Wait() ? 1 : 0;
          }) {}
    ~Worker() { thread.join(); }
    std::atomic<int> answered{-1};
    std::thread thread;
};

TEST(QtUserPrompter, OkAnswersThePromptTheWorkerWaitsOn) {
    serviceapp_test::App();
    QWidget window;
    window.setWindowTitle("Сервисная работа с KivNxxx");
    window.show();
    CQtUserPrompter prompter(window);
    auto prompt = std::make_shared<CUserPrompt>(kPowerCycle);
    Worker worker(prompter, prompt);
    VELKOR_QT_WAIT_TRUE(ShownBox(window) != nullptr, kVelkorQtWaitMs);
    QMessageBox* box = ShownBox(window);
    EXPECT_EQ(box->text(), kPowerCycle);
    EXPECT_EQ(box->windowTitle(), "Сервисная работа с KivNxxx");
    EXPECT_FALSE(box->isModal());  // the window goes on working
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().front()->text(), "ОК");
    EXPECT_EQ(worker.answered.load(), -1);
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    VELKOR_QT_WAIT_EQ(worker.answered.load(), 1, kVelkorQtWaitMs);
    EXPECT_TRUE(prompt->IsAnswered());
}

TEST(QtUserPrompter, AStopOfTheProcessClosesTheBox) {
    serviceapp_test::App();
    QWidget window;
    window.show();
    CQtUserPrompter prompter(window);

    // Stopped while the box shows: the box goes, the wait ends unanswered.
    auto shown = std::make_shared<CUserPrompt>(kPowerCycle);
    {
        Worker worker(prompter, shown);
        VELKOR_QT_WAIT_TRUE(ShownBox(window) != nullptr, kVelkorQtWaitMs);
        std::thread([shown] { shown->Cancel(); }).join();
        VELKOR_QT_WAIT_TRUE(ShownBox(window) == nullptr, kVelkorQtWaitMs);
        VELKOR_QT_WAIT_EQ(worker.answered.load(), 0, kVelkorQtWaitMs);
    }
    EXPECT_FALSE(shown->IsAnswered());

    // Stopped before the box could show: no box at all.
    auto early = std::make_shared<CUserPrompt>(kPowerCycle);
    early->Cancel();
    prompter.Show(early);
    QTest::qWait(50);
    EXPECT_EQ(ShownBox(window), nullptr);
}

}  // namespace
