// The object registry: names, parents, flags, purge and the order of signals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/n104/device_n104.h"

namespace {

using velkor::factory;
using velkor::object;

// Records every signal as "+id" or "-id" (removed ones also check that the
// object is still registered and intact when the slot runs).
struct Recorder {
    explicit Recorder(factory& f) : f(f) {
        f.added().connect([this](object* o) { events.push_back("+" + o->id()); });
        f.removed().connect([this](object* o) {
            intact = intact && this->f.find(o->id()) == o && !o->id().empty();
            events.push_back("-" + o->id());
        });
    }
    factory& f;
    std::vector<std::string> events;
    bool intact = true;
};

TEST(RegistryTest, IdsGiveNamesParentsAndKinds) {
    struct Case {
        std::string id;
        int kind;
        std::string name;
        std::string parent;  // "" = the root
        int parentKind;
    };
    const Case cases[] = {
        {"DEV", 1, "DEV", "", 0},
        {"DEV;CH A|12", 2, "CH A", "DEV", 1},
        {"NAME 1A2B", 4, "NAME 1A2B", "", 0},
        {"X;C|3", 5, "C", "X", 4},
        {"A|B;C", 2, "", "A|B", 1},  // the name ends at the first '|' of the whole id
        // Separators a '\\' escapes belong to the name, which comes back whole.
        {"GAUGE\\;2", 1, "GAUGE;2", "", 0},
        {"GAUGE\\;2;CH\\|A|0", 2, "CH|A", "GAUGE\\;2", 1},
        {"GAUGE;2\\;CH|0", 2, "2;CH", "GAUGE", 1},
        {"A\\\\;B|1", 2, "B", "A\\\\", 1},
        {"K\\;1 1A", 4, "K;1 1A", "", 0},
    };
    for (const auto& c : cases) {
        factory f;
        object* o = f.add(c.id, c.kind, [](object*) { return true; });
        ASSERT_NE(o, nullptr) << c.id;
        EXPECT_EQ(o->name(), c.name) << c.id;
        EXPECT_EQ(o->kind(), c.kind) << c.id;
        ASSERT_NE(o->parent(), nullptr) << c.id;
        EXPECT_EQ(o->parent()->id(), c.parent) << c.id;
        EXPECT_EQ(o->parent()->kind(), c.parentKind) << c.id;
        EXPECT_EQ(o->parent()->children().at(c.id).get(), o) << c.id;
    }
}

// A name as an id holds it: a name without ';', '|' or a '\\' before one of
// them (or at its end) is its own id part, so ids made before stay as they
// were; every other name is escaped so that it comes back whole and no two
// names share an id part.
TEST(RegistryTest, NamesStandInIdsWholeAndApart) {
    const struct {
        const char* name;
        const char* part;
    } cases[] = {
        {"GAUGE", "GAUGE"},       {"Вход 1", "Вход 1"},
        {"C:\\data", "C:\\data"}, {"", ""},
        {"GAUGE;2", "GAUGE\\;2"}, {"a|b", "a\\|b"},
        {"end\\", "end\\\\"},     {"x\\;y", "x\\\\\\;y"},
        {"x\\\\y", "x\\\\\\y"},   {";|\\", "\\;\\|\\\\"},
    };
    std::vector<std::string> parts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = object::id_part(c.name);
        EXPECT_EQ(part, c.part);
        EXPECT_EQ(object::name_of_part(part), c.name);
        // Followed by a separator, the part ends where the name does.
        EXPECT_EQ(object::find_separator(part + ";x", ';'), part.size());
        EXPECT_EQ(object::find_separator(part + "|1", '|'), part.size());
        EXPECT_EQ(object::name_of("D;" + part + "|1"), c.name);
        parts.push_back(part);
    }
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(std::adjacent_find(parts.begin(), parts.end()), parts.end());
}

TEST(RegistryTest, AddCreatesTheMissingParentWithTheSameInit) {
    factory f;
    Recorder rec(f);
    std::vector<std::string> inits;
    const auto init = [&](object* o) {
        inits.push_back(o->id());
        return true;
    };
    object* ch = f.add("D;C|0", 2, init);
    EXPECT_EQ(inits, (std::vector<std::string>{"D", "D;C|0"}));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"+D", "+D;C|0"}));
    EXPECT_EQ(f.size(), 2u);

    // Registered: no init and no signal, whatever kind is asked for.
    EXPECT_EQ(f.add("D;C|0", 4, init), ch);
    EXPECT_EQ(inits.size(), 2u);
    EXPECT_EQ(rec.events.size(), 2u);
    EXPECT_TRUE(f.contains("D"));
    EXPECT_EQ(f.find("nothing"), nullptr);
}

TEST(RegistryTest, InitIsRepeatedUntilItSucceedsAndAStopEndsIt) {
    factory f;
    int calls = 0;
    EXPECT_NE(f.add("D", 1, [&](object*) { return ++calls == 3; }), nullptr);
    EXPECT_EQ(calls, 3);

    std::stop_source stop;
    stop.request_stop();
    Recorder rec(f);
    EXPECT_EQ(f.add(
                  "E", 1, [](object*) { return false; }, stop.get_token()),
              nullptr);
    EXPECT_TRUE(rec.events.empty());
}

TEST(RegistryTest, FlagsClimbWhenSetAndDescendWhenCleared) {
    factory f;
    const auto yes = [](object*) { return true; };
    object* a = f.add("A;X|0", 2, yes);
    object* b = f.add("A;Y|1", 2, yes);
    object* dev = f.find("A");
    object* root = f.root();
    EXPECT_TRUE(root->changed());  // adoption marks the parent changed

    root->set_changed(false);
    root->set_present(false);
    for (object* o : {root, dev, a, b}) {
        EXPECT_FALSE(o->present());
        EXPECT_FALSE(o->changed());
    }
    a->set_present(true);
    EXPECT_TRUE(a->present());
    EXPECT_TRUE(dev->present());
    EXPECT_TRUE(root->present());
    EXPECT_FALSE(b->present());
    EXPECT_FALSE(root->changed());
}

TEST(RegistryTest, PurgeRemovesTheAbsentOnceEachWhileIntact) {
    factory f;
    Recorder rec(f);
    const auto yes = [](object*) { return true; };
    object* kept = f.add("A;X|0", 2, yes);
    f.add("A;Y|1", 2, yes);
    f.add("B;Z|0", 2, yes);
    f.add("S 1", 4, yes);
    rec.events.clear();

    f.root()->set_changed(false);
    f.root()->set_present(false);
    kept->set_present(true);
    f.purge();

    std::vector<std::string> removed = rec.events;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"-A;Y|1", "-B", "-B;Z|0", "-S 1"}));
    EXPECT_TRUE(rec.intact);
    EXPECT_EQ(f.size(), 2u);
    EXPECT_TRUE(f.root()->changed());
    EXPECT_EQ(f.root()->children().size(), 1u);
    EXPECT_EQ(f.find("A")->children().size(), 1u);
    EXPECT_EQ(kept->parent(), f.find("A"));  // nobody re-parented

    // Nothing absent: nothing happens, the flags stay.
    f.root()->set_changed(false);
    rec.events.clear();
    f.purge();
    EXPECT_TRUE(rec.events.empty());
    EXPECT_FALSE(f.root()->changed());
}

// Remove takes an object out at once, present or not, with everything below
// it, each told while still intact; the rest stays.
TEST(RegistryTest, RemoveTakesAnObjectAndWhatIsBelowItOut) {
    factory f;
    Recorder rec(f);
    const auto yes = [](object*) { return true; };
    f.add("A;X|0", 2, yes);
    f.add("A;Y|1", 2, yes);
    f.add("S 1", 4, yes);
    rec.events.clear();
    f.root()->set_changed(false);

    f.remove("A");
    std::vector<std::string> removed = rec.events;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"-A", "-A;X|0", "-A;Y|1"}));
    EXPECT_TRUE(rec.intact);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.find("A;X|0"), nullptr);
    EXPECT_NE(f.find("S 1"), nullptr);
    EXPECT_EQ(f.root()->children().size(), 1u);
    EXPECT_TRUE(f.root()->changed());

    rec.events.clear();
    f.remove("nothing");
    EXPECT_TRUE(rec.events.empty());
}

TEST(RegistryTest, ObjectsOfKindSeeDirectChildrenOnly) {
    factory f;
    const auto yes = [](object*) { return true; };
    f.add("A;X|0", 2, yes);
    f.add("B", 1, yes);
    f.add("S 1", 4, yes);
    std::vector<object::ptr> out{f.root()->children().begin()->second};
    f.root()->objects_of_kind(out, 2);
    EXPECT_TRUE(out.empty());
    f.root()->objects_of_kind(out, 1);
    EXPECT_EQ(out.size(), 2u);
    f.find("A")->objects_of_kind(out, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id(), "A;X|0");
    f.root()->objects_of_kind(out, 6);
    EXPECT_TRUE(out.empty());
}

TEST(RegistryTest, PayloadsAndIcons) {
    // A memory name of our own: no server publishes it.
    setenv("VELKOR_SHM_PREFIX", ("dmreg" + std::to_string(getpid()) + "-").c_str(), 1);
    factory f;
    const auto yes = [](object*) { return true; };
    object* sensor = f.add("KIVN128 1001", 4, yes);
    object* channel = f.add("DEV;T|0", 5, yes);
    ASSERT_NE(sensor->nxxx_device(), nullptr);
    ASSERT_NE(channel->nxxx_device(), nullptr);
    EXPECT_EQ(f.find("DEV")->kind(), 4);
    EXPECT_EQ(f.root()->nxxx_device(), nullptr);
    // Without a server's memory a sensor is no N119/N130.
    EXPECT_EQ(sensor->image_index(), 1);
    EXPECT_EQ(channel->image_index(), 6);
    EXPECT_EQ(f.root()->image_index(), -1);
    unsetenv("VELKOR_SHM_PREFIX");
}

// A kind-6 object carries the N104 payload from its making, and only it does.
TEST(RegistryTest, KindSixCarriesTheRecorderPayload) {
    factory f;
    const auto yes = [](object*) { return true; };
    object* recorder = f.add("N104 7", object::kind_n104, yes);
    ASSERT_NE(recorder->n104_device(), nullptr);
    EXPECT_EQ(recorder->n104_payload().get(), recorder->n104_device());
    EXPECT_EQ(recorder->nxxx_device(), nullptr);
    EXPECT_EQ(recorder->std_payload(), nullptr);
    EXPECT_EQ(recorder->parent(), f.root());
    EXPECT_EQ(recorder->image_index(), 1);
    EXPECT_EQ(f.root()->n104_device(), nullptr);
    // Nothing written yet: the settings read finds no keys and says so.
    bool cyclic = true, autostart = true;
    std::uint16_t size = 9;
    EXPECT_EQ(recorder->n104_device()->read_settings(cyclic, size, autostart),
              velkor::nxxx::n104_no_settings);
    EXPECT_FALSE(cyclic);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(autostart);
    recorder->set_present(false);
    f.purge();
    EXPECT_EQ(f.find("N104 7"), nullptr);
}

}  // namespace
