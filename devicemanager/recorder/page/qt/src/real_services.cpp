// What the recorder page talks through outside tests: the recorder over KADC,
// and the profile and registration-settings dialogs with exchanges of their
// own (each opens the device itself while the page has let it go).
#include <memory>

#include "velkor/devicemanager/recorder/SRWritePropDlg.h"
#include "velkor/devicemanager/recorder/kadc_link.h"
#include "velkor/devicemanager/recorder/profile/CSRChoiseProfDlg.h"
#include "velkor/devicemanager/recorder/registrator_tab.h"

namespace velkor::recorder {

page_services real_page_services() {
    page_services s;
    s.make_link = [](int type, int dsp) -> ::std::unique_ptr<IRecorderLink> {
        return ::std::make_unique<kadc_link>(type, dsp);
    };
    s.profile_dialog = [](int type, int dsp) {
        kadc_exchanges exchanges(type, dsp);
        CSRChoiseProfDlg dialog(type, dsp, exchanges);
        dialog.exec();
    };
    s.settings_dialog = [](const settings_request& r) {
        kadc_exchanges exchanges(r.type, r.dsp);
        CSRWritePropDlg dialog(r.type, r.dsp, r.settings_file.string(), r.generator_file.string(),
                               r.free_kb);
        dialog.SetExchanges(&exchanges);
        switch (dialog.DoModal()) {
            case write_prop_result::saved:
                return settings_outcome::saved;
            case write_prop_result::save_failed:
                return settings_outcome::failed;
            case write_prop_result::cancelled:
                break;
        }
        return settings_outcome::cancelled;
    };
    return s;
}

}  // namespace velkor::recorder
