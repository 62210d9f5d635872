// The "Digital port" page of a standard device: the levels of its input
// lines and the state and enable of its output lines, polled twice a second
// while the page is visible and changed live. Cancel puts back the device's
// settings as they were when the page was filled (what changed since).
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <QGroupBox>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "velkor/devicemanager/properties/tab.h"

class QCheckBox;
class QTimer;

namespace velkor {
namespace std {
class device;
}
template <class T>
class memento;
}  // namespace velkor

// A group box with a three-state check box in its caption. Clicking the
// caption box reports `clicked` of the group box; the box does not toggle by
// itself.
class CCheckGroupBox : public QGroupBox {
public:
    explicit CCheckGroupBox(QWidget* parent = nullptr);

    // Moves the caption into the check box (once the caption text is set).
    void SubclassCaption();
    QCheckBox* CaptionBox() const { return check_; }
    std::function<void()> onCaptionClicked;

private:
    QCheckBox* check_ = nullptr;
};

class CDigPortTab : public CTab {
public:
    static constexpr int kDialogId = 4000;
    static constexpr int kLines = 14;
    enum Group { kInputs = 0, kOutputs = 1, kEnables = 2 };

    CDigPortTab();
    ~CDigPortTab() override;

    void Fill(velkor::std::device& device);
    void Fill(const velkor::object::ptr& object) override;
    void Activate() override;
    void Deactivate() override;
    ::std::function<velkor::properties::revert_result()> Revert() override;

    // Lines shown (the port's width, at most kLines).
    int Lines() const { return (nextId_ - 1) / 3; }
    CCheckGroupBox* GroupBox(Group g) const { return groups_[g]; }
    QCheckBox* LineBox(Group g, int line) const;
    bool Polling() const;
    // One poll, as on the timer.
    void Poll();
    // `was`: the clicked box's state before the click, shown again when the
    // device does not take the change and its port cannot be read. False
    // when the change was refused.
    bool OnLineClicked(int id, bool was);
    void OnGroupClicked(Group g);

protected:
    bool OnInitDialog() override;

private:
    using ListFn = int (velkor::std::device::*)(::std::vector<bool>&);
    void CreateLineBoxes(Group g, int n, bool disabled, int top, int bottom);
    void ReadLines(ListFn list, Group g);
    void UpdateGroupCheck(Group g);

    int nextId_ = 1;
    std::array<CCheckGroupBox*, 3> groups_{};
    std::array<std::vector<QCheckBox*>, 3> boxes_;
    velkor::std::device* device_ = nullptr;
    ::std::shared_ptr<velkor::memento<velkor::std::device>> memento_;
    QTimer* timer_ = nullptr;
};
