// Pixel sizes given for 96 DPI, scaled by the screen's logical pixels per inch:
// horizontal sizes by the horizontal value, vertical ones by the vertical one.
// The values are read once, on first use, from the source given (the Qt side
// passes the screen's; tests pass 96 or 144).
#pragma once

#include <functional>

struct DpiValues {
    int x = 96;
    int y = 96;
};

class DpiCache {
public:
    using Source = std::function<DpiValues()>;

    // Without a source, the process-wide default source (96 x 96 unless set).
    explicit DpiCache(Source source = {});

    int DpiX();
    int DpiY();
    int ScaleX(int size);
    int ScaleY(int size);

    // s x dpi / 96, rounded to the nearest (halves away from zero).
    static int Scale(int size, int dpi);

    // The source used by caches built without one (the Qt side sets the screen's).
    static void SetDefaultSource(Source source);

private:
    void Load();

    bool initialised_ = false;
    int dpiX_ = 96;
    int dpiY_ = 96;
    Source source_;
};
