#include "controls/LogControl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "velkor/platform/file_write.h"
#include "velkor/platform/wintime.h"

namespace velkor::controls {
namespace {

std::mutex gCaptureMutex;
std::vector<ScopedLogCapture*> gCaptures;

// Once per log file and process, on standard error under the program's name.
void SayNotWritten(const std::string& logFile, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (!said.insert(logFile).second)
        return;
    std::fprintf(stderr, "%s: the log %s is not written: %s\n", program_invocation_short_name,
                 logFile.c_str(), why.c_str());
    std::fflush(stderr);
}

// Whether the log ends in the middle of a line (a writer that died in its
// write, or one of an older build that left a cut line).
bool EndsMidLine(int fd, off_t size) {
    if (size <= 0)
        return false;
    // The writer's descriptor is write-only: the last byte is read through a
    // descriptor of its own on the very file it has open (never the name,
    // which something else may have taken meanwhile).
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0)
        return false;
    char last = '\n';
    const bool read = ::pread(in, &last, 1, size - 1) == 1;
    ::close(in);
    return read && last != '\n';
}

// Appends `line` whole or not at all, under the log's lock that every
// program writing it takes: what a full disk or a file-size limit lets
// through of a line is cut off again, and a line left cut by another writer
// is ended first, so the next line never joins it. A lock that stays taken
// (a writer stopped in its write) is waited for about 0.1 s only, as the
// window's thread may be the one writing; the line then goes without it, as
// one write.
int AppendWholeLine(int fd, const std::string& line) {
    bool locked = false;
    for (int tries = 0; tries < 20 && !locked; ++tries) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat st {};
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    const int error = platform::WriteAll(fd, EndsMidLine(fd, before) ? "\n" + line : line);
    if (error != 0 && locked && before >= 0 && ::fstat(fd, &st) == 0 && st.st_size > before)
        (void)::ftruncate(fd, before);
    if (locked)
        ::flock(fd, LOCK_UN);
    return error;
}

std::string LogEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The shared message texts, by number.
const char* const kStrings[] = {
    "",
    "Ошибка подключения к серверу данных.",
    "Не создан элемент управления путями.",
    "Нет доступа к файлу параметров.",
    "Нет доступа к файлу.",
    "Ошибка чтения файла.",
    "Нет доступа на запись к папке сигналов.",
    "Нет доступа на запись к папке результатов.",
    "Ошибка записи файла.",
    "Недостаточно памяти.",
    "Неверные параметры.",
    "Не создан элемент управления блоком.",
    "Программа запущена в составе блока.",
    "Программа запущена под управлением основной программы.",
    "Программа запущена.",
    "Частота дискретизации канала 0: %.3f Гц.",
    " Код ошибки: %d.",
    "На сервере данных нет ни одного канала.",
    "Не удалось запустить просмотр справки.",
    "Программа завершена.",
    "Сервер данных остановлен.",
    "Сервер данных запущен.",
    "Получена команда на закрытие программы.",
    " Программа будет закрыта.",
};

}  // namespace

LogControl::LogControl() : LogControl(DefaultLogFile()) {}

LogControl::LogControl(std::string logFile) : logFile_(std::move(logFile)) {}

std::string LogControl::DefaultLogFile() {
    std::string dir = LogEnv("VELKOR_LOG_DIR");
    if (dir.empty()) {
        const std::string xdg = LogEnv("XDG_STATE_HOME");
        dir = (xdg.empty() ? LogEnv("HOME") + "/.local/state" : xdg) + "/velkor";
    }
    return dir + "/velkor.log";
}

void LogControl::WriteMessage(std::int32_t category, std::uint32_t code, const std::string& text) {
    std::string clean = text;
    std::replace_if(
        clean.begin(), clean.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, ' ');
    {
        std::lock_guard lock(gCaptureMutex);
        for (auto* capture : gCaptures)
            capture->Add(LogLine{category, code, clean});
    }

    const auto t = platform::GetLocalTime();
    char head[96];
    std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u\tpid %d\t%d\t0x%08X\t",
                  t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                  static_cast<int>(getpid()), static_cast<int>(category), code);
    const std::string line = head + clean + "\n";

    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(logFile_).parent_path(), ignored);
    // Opened without waiting: a FIFO in the log's place that nobody reads
    // would otherwise hold the program at its first message. Only a regular
    // file is the log; a log that cannot be written must not stop the
    // program, but the user learns it once.
    const platform::WritableFile file =
        platform::OpenFileForWriting(logFile_, platform::WriteMode::Append, 0644);
    if (!file) {
        SayNotWritten(logFile_, platform::FileWriteFailureInEnglish(file));
        return;
    }
    const int error = AppendWholeLine(file.fd, line);
    close(file.fd);
    if (error != 0)
        SayNotWritten(logFile_, std::strerror(error));
}

std::string LogControl::GetString(std::int32_t index) {
    constexpr auto count = static_cast<std::int32_t>(std::size(kStrings));
    return index > 0 && index < count ? kStrings[index] : std::string();
}

ScopedLogCapture::ScopedLogCapture() {
    std::lock_guard lock(gCaptureMutex);
    gCaptures.push_back(this);
}

ScopedLogCapture::~ScopedLogCapture() {
    std::lock_guard lock(gCaptureMutex);
    gCaptures.erase(std::remove(gCaptures.begin(), gCaptures.end(), this), gCaptures.end());
}

void ScopedLogCapture::Add(const LogLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<LogLine> ScopedLogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ScopedLogCapture::Texts() const {
    std::vector<std::string> texts;
    for (const auto& l : Lines())
        texts.push_back(l.text);
    return texts;
}

}  // namespace velkor::controls
