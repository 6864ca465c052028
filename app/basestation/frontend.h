// frontend.h: what the Base Station operations need from whoever drives them: the
// window or the command line. The engine reports through it and never touches a
// widget or a terminal itself. Calls come from the thread that runs the operation; a
// front end that owns a GUI thread marshals them there itself.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

enum class MsgIcon { None, Information, Question, Exclamation, Stop };

class IFrontEnd {
  public:
    virtual ~IFrontEnd() = default;

    virtual void SetStatus(const std::string& text) = 0;

    // The progress bar: range, position, step size, one step.
    virtual void ProgressSetRange(std::int32_t lower, std::int32_t upper) = 0;
    virtual void ProgressSetPos(std::int32_t pos) = 0;
    virtual void ProgressSetStep(std::int32_t step) = 0;
    virtual void ProgressStepIt() = 0;

    // Handles pending window events once, without waiting; called once per block.
    virtual void PumpMessages() = 0;
    // The operator asked to stop the transfer (closing the window during it).
    virtual bool AbortRequested() = 0;

    // The window's control group: every operation that talks to the equipment disables it
    // first and enables it when it ends. A command line has no controls and ignores these.
    virtual void EnableControls() = 0;
    virtual void DisableControls() = 0;

    // A file is being sent to / received from the Base Station (empty file: none). The
    // window's close request asks for confirmation while either is set.
    virtual void SetSending(bool on, const std::string& file) = 0;
    virtual void SetReceiving(bool on, const std::string& file) = 0;
    // The bytes of the file being sent or received that the Base Station has acknowledged or
    // sent so far, of `total`: the exact count, which the progress bar's steps of a whole
    // block are not. A front end without use for it ignores it.
    virtual void TransferCount(std::uint64_t done, std::uint64_t total) {
        static_cast<void>(done);
        static_cast<void>(total);
    }

    // The import list as a listing fills it: emptied before the request, then one name per
    // file as it arrives, so that a failure is shown over the names that did arrive. A front
    // end without such a list ignores these.
    virtual void ImportListCleared() {}
    virtual void ImportListAdded(const std::string& name) { static_cast<void>(name); }

    // An empty caption means the product name.
    virtual void ShowMessage(const std::string& text, const std::string& caption, MsgIcon icon) = 0;
    // A Yes/No question; true only for Yes.
    virtual bool AskYesNo(const std::string& text, const std::string& caption, MsgIcon icon) = 0;
};

}  // namespace orvel
