/*
 * Helpers behind the configuration pages of nxxx devices: the editor and row label for a
 * parameter, conversion between list positions and texts, calibration points kept as "measured |
 * reference" text and turned into a sorted curve, and the apply cycle. changed_values snapshots
 * the bytes of writable, modified parameters together with their page and parameter index.
 * restore_values writes those bytes back into the same parameters. values_not_taken compares the
 * snapshot with a configuration read afresh, matching each value by position, name and type. Null
 * pages and parameters are skipped throughout.
 */
#include "velkor/devicemanager/properties/nxxx_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace velkor::properties {

namespace {

::std::string trimmed(const ::std::string& text) {
    // Only blanks and tabs are trimmed; a text made of nothing else yields an empty string.
    const auto first = text.find_first_not_of(" \t");
    if (first == ::std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

editor_kind editor_for(int type) {
    if (type >= 7 && type <= 10)
        return editor_kind::list;
    if (type == 15)
        return editor_kind::ip_address;
    return editor_kind::edit;
}

::std::string row_label(const config_param& param) {
    // A modified parameter gets a star after the colon, e.g. "Gain:*" against "Gain:".
    return param.name + (param.modified ? ":*" : ":");
}

bool any_modified(const config_page& page) {
    return ::std::any_of(page.params.begin(), page.params.end(),
                         [](const auto& p) { return p && p->modified; });
}

bool revert_all(config_page& page) {
    bool any = false;
    // The loop never stops early: every non-null parameter is asked to revert, and the result is
    // true when at least one of them reported a revert.
    for (const auto& p : page.params)
        if (p && p->revert())
            any = true;
    return any;
}

::std::optional<::std::string> list_choice_text(int type, int index,
                                                const ::std::vector<::std::string>& items) {
    // An index outside the items gives no text, so a -1 from list_index_of never reaches the
    // items.
    if (index < 0 || index >= static_cast<int>(items.size()))
        return ::std::nullopt;
    // Type 10 stores the position itself, so index 2 becomes "2"; the other list types store the
    // item's text.
    if (type == 10)
        return ::std::to_string(index);
    return items[static_cast<::std::size_t>(index)];
}

int list_index_of(const ::std::vector<::std::string>& items, const ::std::string& text) {
    const auto it = ::std::find(items.begin(), items.end(), text);
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

::std::optional<float> read_float(const ::std::string& input) {
    const ::std::string text = trimmed(input);
    if (text.empty())
        return ::std::nullopt;
    float value = 0;
    const auto r = ::std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must consume the whole trimmed text: "1.5x" stops at the 'x' and is refused, as is
    // a value out of float's range.
    if (r.ec != ::std::errc() || r.ptr != text.data() + text.size())
        return ::std::nullopt;
    return value;
}

namespace {

// The shortest text that reads back as the very same float.
::std::string exact(float v) {
    char text[64];
    const auto r = ::std::to_chars(text, text + sizeof text, v);
    return ::std::string(text, r.ptr);
}

}  // namespace

::std::string calibration_text(float measured, float reference) {
    // Each side is written in its shortest round-trip form, so 0.1F gives "0.1" rather than a long
    // decimal expansion.
    return exact(measured) + " | " + exact(reference);
}

::std::string calibration_text(const ::std::string& measured, const ::std::string& reference) {
    const auto m = read_float(measured);
    const auto r = read_float(reference);
    if (m && r)
        return calibration_text(*m, *r);
    // As typed: the parameter refuses it, and the page says which.
    return trimmed(measured) + " | " + trimmed(reference);
}

int calibration_row(int id) {
    // Two ids share each row, and ids below 3 land on row 0: ids 1 and 2 give 0, ids 3 and 4 give
    // 4 / 2 - 1 = 1, and id 0 gives -1, which is clamped to 0.
    return ::std::max((id + id % 2) / 2 - 1, 0);
}

point_texts point_of(const config_param& param) {
    ::std::string text;
    ::std::vector<::std::string> elements;
    param.text(text, elements);
    point_texts out;
    const auto bar = text.find(" | ");
    // Only type 18 parameters whose text holds the separator give a point; anything else returns
    // both texts empty, which read_float later refuses.
    if (param.type != 18 || bar == ::std::string::npos)
        return out;
    out.measured = text.substr(0, bar);
    out.reference = text.substr(bar + 3);
    return out;
}

calibration_curve curve_of(const config_page& page) {
    const ::std::size_t n = page.params.size();
    ::std::vector<float> measured(n, 0.0F);
    ::std::vector<float> reference(n, 0.0F);
    for (::std::size_t i = 0; i < n; ++i) {
        // A null parameter or an unreadable point keeps its slot at 0 and 0, so it still takes
        // part in the range and in the sort.
        if (!page.params[i])
            continue;
        const point_texts t = point_of(*page.params[i]);
        const auto m = read_float(t.measured);
        const auto r = read_float(t.reference);
        if (m && r) {
            measured[i] = *m;
            reference[i] = *r;
        }
    }
    calibration_curve curve;
    // The vertical axis pads the reference range by a tenth on each side: references 2 to 12 give
    // a range of 10, y_minimum 1 and y_span 12. With no parameters both keep their defaults.
    if (n > 0) {
        const auto [lo, hi] = ::std::minmax_element(reference.begin(), reference.end());
        const double range = static_cast<double>(*hi) - static_cast<double>(*lo);
        curve.y_minimum = static_cast<double>(*lo) - 0.1 * range;
        curve.y_span = 1.2 * range;
    }
    ::std::vector<::std::size_t> order(n);
    ::std::iota(order.begin(), order.end(), ::std::size_t{0});
    ::std::stable_sort(order.begin(), order.end(),
                       [&](::std::size_t a, ::std::size_t b) { return measured[a] < measured[b]; });
    // Points come out in ascending measured order through the sorted index list; the stable sort
    // keeps page order among equal measured values.
    for (const ::std::size_t i : order) {
        curve.measured.push_back(measured[i]);
        curve.reference.push_back(reference[i]);
    }
    return curve;
}

::std::vector<sent_value> changed_values(
    const ::std::vector<::std::shared_ptr<config_page>>& pages) {
    ::std::vector<sent_value> sent;
    for (::std::size_t g = 0; g < pages.size(); ++g) {
        if (!pages[g])
            continue;
        const auto& params = pages[g]->params;
        for (::std::size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            // The snapshot copies value_bytes bytes and keeps the parameter itself as its source,
            // which restore_values writes back into.
            if (!p || !p->writable || !p->modified || p->value == nullptr)
                continue;
            sent.push_back(
                {g, i, pages[g]->name + ": " + p->name, {p->value, p->value + p->value_bytes}, p});
        }
    }
    return sent;
}

::std::vector<refused_value> refused_values(
    const ::std::vector<::std::shared_ptr<config_page>>& pages) {
    ::std::vector<refused_value> refused;
    for (const auto& page : pages) {
        if (!page)
            continue;
        for (const auto& p : page->params)
            if (p && p->writable && p->refused != config_param::refusal::none)
                refused.push_back({page->name + ": " + p->name, p->refused_text, p->refused});
    }
    return refused;
}

void restore_values(const ::std::vector<sent_value>& sent) {
    // Bytes go back only when the source still exists, has a buffer and its size equals the
    // snapshot's, so a value whose size changed is left as it is.
    for (const auto& v : sent)
        if (v.source && v.source->value != nullptr && v.source->value_bytes == v.bytes.size())
            ::std::memcpy(v.source->value, v.bytes.data(), v.bytes.size());
}

::std::vector<value_not_taken> values_not_taken(const ::std::vector<sent_value>& sent,
                                                const velkor::nxxx::device_config& fresh) {
    ::std::vector<value_not_taken> missing;
    for (const auto& v : sent) {
        // The same place must hold the same setting: a configuration laid out
        // anew cannot confirm anything.
        const config_param* now = nullptr;
        if (v.page < fresh.pages.size() && fresh.pages[v.page] &&
            v.param < fresh.pages[v.page]->params.size()) {
            const auto& p = fresh.pages[v.page]->params[v.param];
            if (p && p->value != nullptr && v.source && p->name == v.source->name &&
                p->type == v.source->type)
                now = p.get();
        }
        // A value counts as taken only when the fresh parameter has the same size and
        // byte-for-byte the same contents; otherwise it is listed with the fresh parameter's text,
        // or with empty text when no matching parameter was found.
        const bool held = now != nullptr && now->value_bytes == v.bytes.size() &&
                          ::std::equal(v.bytes.begin(), v.bytes.end(), now->value);
        if (!held)
            missing.push_back({v, now ? now->text() : ::std::string{}});
    }
    return missing;
}

}  // namespace velkor::properties
