// Opening the properties dialog of a bus sensor whose configuration has 30
// pages of 40 parameters (texts, numbers, floats, lists): the time until the
// dialog's first page is shown, and until every configuration page is built
// and the first of them shown; against the same editors (same kinds, same
// texts, one two-column list per page, one tab per page) built as bare Qt
// widgets. The configuration is handed to the dialog as its request would
// deliver it (the server's memory holds fewer parameters than this).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/properties/properties_dialog.h"

namespace {

using velkor::object;
using Clock = std::chrono::steady_clock;
using config = velkor::nxxx::device::config;
using param = config::page::param;

constexpr int kPages = 30;
constexpr int kParams = 40;
const std::array<std::string, 3> kModes{"off", "on", "auto"};

// Parameter j of every page: a text, a number, a float or a list of names.
int TypeOf(int j) {
    static const int types[] = {1, 3, 6, 10};
    return types[j % 4];
}
std::string NameOf(int j) {
    return "Параметр " + std::to_string(j);
}
std::string ShownText(int i, int j) {
    switch (TypeOf(j)) {
        case 1:
            return "text " + std::to_string(i);
        case 3:
            return std::to_string(i * 100 + j);
        case 6:
            return "1.5";
        default:
            return kModes[1];
    }
}

// A configuration of 30 pages of 40 writable parameters with the value and
// descriptor bytes it points into.
struct LargeConfig {
    config value;
    std::vector<std::vector<std::uint8_t>> storage;

    LargeConfig() {
        for (int i = 0; i < kPages; ++i) {
            auto page = std::make_shared<config::page>();
            page->name = "Стр. " + std::to_string(i);
            page->description = "Страница " + std::to_string(i);
            page->type = 700 + i;
            for (int j = 0; j < kParams; ++j) {
                auto p = std::make_shared<param>();
                p->name = NameOf(j);
                p->type = TypeOf(j);
                p->count = p->type == 1 ? 16 : 1;
                p->writable = true;
                storage.emplace_back(p->type == 1 ? 16 : 4, 0);
                const std::size_t at = storage.size() - 1;
                auto& bytes = storage[at];
                if (p->type == 1) {
                    const std::string t = ShownText(i, j);
                    std::memcpy(bytes.data(), t.data(), t.size());
                } else if (p->type == 3) {
                    const std::int32_t v = i * 100 + j;
                    std::memcpy(bytes.data(), &v, 4);
                } else if (p->type == 6) {
                    const float v = 1.5F;
                    std::memcpy(bytes.data(), &v, 4);
                } else {
                    const std::uint32_t v = 1;
                    std::memcpy(bytes.data(), &v, 4);
                    // The entry's list: a count at byte 48, names of 16 bytes from 52.
                    auto& d = storage.emplace_back(52 + 16 * kModes.size(), 0);
                    const std::uint32_t n = kModes.size();
                    std::memcpy(d.data() + 48, &n, 4);
                    for (std::size_t k = 0; k < kModes.size(); ++k)
                        std::memcpy(d.data() + 52 + 16 * k, kModes[k].data(), kModes[k].size());
                    p->descriptor = d.data();
                    p->descriptor_bytes = d.size();
                }
                p->value = storage[at].data();
                p->value_bytes = p->type == 1 ? 16 : 4;
                p->built_text = p->text();
                page->params.push_back(std::move(p));
            }
            value.pages.push_back(std::move(page));
        }
    }
};

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Times {
    double first = 0;  // the first page shown
    double all = 0;    // every page built, the first configuration page shown
    std::size_t pages = 0;
};

Times OpenDialog(const object::ptr& sensor, const config& configuration) {
    const auto start = Clock::now();
    auto dialog = std::make_unique<CPropertiesDlg>(sensor);
    dialog->resize(640, 420);
    dialog->show();
    dialog->repaint();
    Times t;
    t.first = Since(start);
    // No server runs: the request fails at once; its answer is awaited
    // outside the time.
    while (dialog->Busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto arrival = Clock::now();
    dialog->OnConfigArrived(&configuration);
    dialog->Tabs()->SelectPage(1);
    QCoreApplication::processEvents();
    dialog->repaint();
    t.all = t.first + Since(arrival);
    t.pages = dialog->ConfigPages().size();
    return t;
}

// The same pages as bare widgets: label, two-column list, one editor per row.
Times BareEditors() {
    const auto start = Clock::now();
    QDialog dialog;
    auto* tabs = new QTabWidget(&dialog);
    auto* column = new QVBoxLayout(&dialog);
    column->addWidget(tabs);
    dialog.resize(640, 420);
    tabs->addTab(new QWidget, "Общие");
    dialog.show();
    dialog.repaint();
    Times t;
    t.first = Since(start);
    for (int i = 0; i < kPages; ++i) {
        auto* page = new QWidget;
        auto* label = new QLabel(QString::fromStdString("Страница " + std::to_string(i)), page);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        auto* list = new QTreeWidget(page);
        list->setHeaderHidden(true);
        list->setRootIsDecorated(false);
        list->setColumnCount(2);
        auto* layout = new QVBoxLayout(page);
        layout->addWidget(label);
        layout->addWidget(list, 1);
        for (int j = 0; j < kParams; ++j) {
            auto* item =
                new QTreeWidgetItem(list, {QString::fromStdString(NameOf(j) + ":"), QString()});
            QWidget* editor = nullptr;
            if (TypeOf(j) == 10) {
                auto* combo = new QComboBox;
                for (const auto& m : kModes)
                    combo->addItem(QString::fromStdString(m));
                combo->setCurrentIndex(1);
                editor = combo;
            } else {
                editor = new QLineEdit(QString::fromStdString(ShownText(i, j)));
            }
            list->setItemWidget(item, 1, editor);
        }
        tabs->addTab(page, QString::fromStdString("Стр. " + std::to_string(i)));
    }
    tabs->setCurrentIndex(1);
    QCoreApplication::processEvents();
    dialog.repaint();
    t.all = Since(start);
    return t;
}

void BM_BusSensorPropertiesDialog(benchmark::State& state) {
    velkor::factory registry;
    const std::string id = "KIVN128 большой 3000";
    registry.add(id, object::kind_nxxx_device, [](object*) { return true; });
    object::ptr sensor;
    {
        const auto held = registry.lock();
        object* obj = registry.find(id);
        if (obj && obj->parent())
            sensor = obj->parent()->children().at(id);
    }
    if (!sensor) {
        state.SkipWithError("the sensor was not registered");
        return;
    }
    const LargeConfig large;
    // Fonts, styles and first uses are paid once, outside.
    if (const auto pages = OpenDialog(sensor, large.value).pages; pages != kPages) {
        const std::string error = "pages built: " + std::to_string(pages);
        state.SkipWithError(error.c_str());
        return;
    }
    BareEditors();
    Times dialog, bare;
    for (auto _ : state) {
        const Times d = OpenDialog(sensor, large.value);
        dialog.first += d.first;
        dialog.all += d.all;
        state.PauseTiming();
        const Times b = BareEditors();
        bare.first += b.first;
        bare.all += b.all;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_page_ms"] = dialog.first / n * 1e3;
    state.counters["all_pages_ms"] = dialog.all / n * 1e3;
    state.counters["bare_first_ms"] = bare.first / n * 1e3;
    state.counters["bare_all_ms"] = bare.all / n * 1e3;
    state.counters["first_ratio_to_bare"] = dialog.first / bare.first;
    state.counters["all_ratio_to_bare"] = dialog.all / bare.all;
}
BENCHMARK(BM_BusSensorPropertiesDialog)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // No bus-sensor server under this name: the dialog's request fails at once.
    const std::string prefix = "benchprops" + std::to_string(getpid()) + "-";
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
