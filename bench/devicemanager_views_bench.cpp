// The device manager's two views following a crawl of 5,000 objects (500
// devices of 9 channels) added on another thread through the registry, then
// sorted: the time until both views show every row, against the same rows
// (same texts, same icons, the registry filled the same way) inserted in
// bulk into bare Qt tree widgets on the UI thread. While the rows arrive a
// 5 ms timer measures the longest gap of the event loop: the window must stay
// responsive (goal: below 100 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/views/devices_views.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using velkor::factory;
using velkor::object;

constexpr int kDevices = 500;
constexpr int kChannels = 9;
constexpr int kObjects = kDevices * (kChannels + 1);

std::string DeviceId(int d) {
    return "E622 #" + std::to_string(d);
}

// As the crawler: every device's channels, here from the last index down so
// that the sort has work to do.
void Crawl(factory& f) {
    for (int d = 0; d < kDevices; ++d) {
        for (int c = kChannels - 1; c >= 0; --c) {
            const std::string id =
                DeviceId(d) + ";CH" + std::to_string(c) + "|" + std::to_string(c);
            f.add(id, object::kind_std_channel, [c](object* o) {
                if (auto* dev = velkor::std::device_of(o))
                    dev->serial = 0;
                if (auto* ch = velkor::std::channel_of(o)) {
                    ch->index = c;
                    ch->init_enabled(c % 4 != 3);
                    ch->set_sense(0.001 * (c + 1));
                    ch->set_unit("мВ");
                    ch->set_amplify(10);
                    ch->set_reference(1);
                    ch->set_shift(0.5);
                }
                return true;
            });
        }
    }
}

// The longest gap between ticks of a 5 ms timer.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    double worst_ms() {
        const qint64 now = clock_.elapsed();
        return static_cast<double>(std::max(worst_, now - last_));
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

int TreeItems(QTreeWidget& tree) {
    int n = tree.topLevelItemCount();
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        n += tree.topLevelItem(i)->childCount();
    return n;
}

// The views on the UI thread, the crawl on another; returns the seconds until
// both show every row, sorted and painted.
double FollowCrawl(double& stall_ms) {
    auto f = std::make_shared<factory>();
    CDevicesTree tree(f);
    CDevicesList list(f);
    tree.resize(400, 600);
    list.resize(900, 600);
    tree.show();
    list.show();
    QCoreApplication::processEvents();
    tree.connect_registry();
    list.connect_registry();

    const auto start = std::chrono::steady_clock::now();
    StallMeter meter;
    std::thread crawler([&] { Crawl(*f); });
    while (TreeItems(tree) < kObjects || list.RowCount() < kObjects)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    crawler.join();
    tree.sort_all();
    list.sort_all();
    list.ProportionalColumns();
    tree.viewport()->repaint();
    list.viewport()->repaint();
    QCoreApplication::processEvents();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stall_ms = meter.worst_ms();
    tree.disconnect_registry();
    list.disconnect_registry();
    return seconds;
}

// The baseline: the registry filled on the UI thread without slots, the same
// texts and icons read from it, inserted in bulk into bare tree widgets.
double BulkInsert(const std::vector<QIcon>& icons16, const std::vector<QIcon>& icons18) {
    auto f = std::make_shared<factory>();
    QTreeWidget tree;
    tree.setHeaderHidden(true);
    tree.setIconSize({16, 16});
    QTreeWidget list;
    list.setHeaderHidden(true);
    list.setRootIsDecorated(false);
    list.setUniformRowHeights(true);
    list.setColumnCount(velkor::views::column_count);
    list.setIconSize({18, 21});
    tree.resize(400, 600);
    list.resize(900, 600);
    tree.show();
    list.show();
    QCoreApplication::processEvents();

    const auto start = std::chrono::steady_clock::now();
    Crawl(*f);
    QList<QTreeWidgetItem*> devices;
    QList<QTreeWidgetItem*> rows;
    {
        auto lock = f->lock();
        for (int d = 0; d < kDevices; ++d) {
            object* dev = f->find(DeviceId(d));
            const auto icon = [](const std::vector<QIcon>& set, int i) {
                return i >= 0 && i < static_cast<int>(set.size()) ? set[i] : QIcon();
            };
            auto* t = new QTreeWidgetItem({QString::fromStdString(dev->name())});
            t->setIcon(0, icon(icons16, dev->image_index()));
            devices.push_back(t);
            const auto add_row = [&](object* o) {
                QStringList texts;
                for (const auto& s : velkor::views::list_texts(*o))
                    texts << QString::fromStdString(s);
                auto* r = new QTreeWidgetItem(texts);
                r->setIcon(0, icon(icons18, o->image_index()));
                rows.push_back(r);
            };
            add_row(dev);
            for (int c = 0; c < kChannels; ++c) {
                object* ch =
                    f->find(DeviceId(d) + ";CH" + std::to_string(c) + "|" + std::to_string(c));
                auto* tc = new QTreeWidgetItem({QString::fromStdString(ch->name())});
                tc->setIcon(0, icon(icons16, ch->image_index()));
                t->addChild(tc);
                add_row(ch);
            }
        }
    }
    tree.addTopLevelItems(devices);
    list.addTopLevelItems(rows);
    tree.viewport()->repaint();
    list.viewport()->repaint();
    QCoreApplication::processEvents();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DeviceViewsFollowACrawl(benchmark::State& state) {
    std::vector<QIcon> icons16, icons18;
    for (int i = 0; i < velkor::views::icon_count; ++i) {
        icons16.push_back(velkor::views::view_icon(i, {16, 16}));
        icons18.push_back(velkor::views::view_icon(i, {18, 21}));
    }
    double views = 0, bare = 0, worst_stall = 0;
    {
        // Fonts, styles and the icons' first use are paid once, outside.
        double stall = 0;
        FollowCrawl(stall);
        BulkInsert(icons16, icons18);
    }
    for (auto _ : state) {
        double stall = 0;
        views += FollowCrawl(stall);
        worst_stall = std::max(worst_stall, stall);
        state.PauseTiming();
        bare += BulkInsert(icons16, icons18);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["views_ms"] = views / n * 1e3;
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["ratio_to_bare"] = views / bare;
    state.counters["max_stall_ms"] = worst_stall;
}
BENCHMARK(BM_DeviceViewsFollowACrawl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // No display needed; KADC opens no device (every device "cannot be opened").
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
