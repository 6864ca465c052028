/*
 * Connects the shell's auto-complete object to an edit box and feeds it a fixed list of names
 * through a reference-counted COM enumerator. Attach creates the shell object, passes it the
 * enumerator and drops its own reference, so the enumerator lives as long as the shell needs it.
 * COM must be initialized on the calling thread before Attach, or creating the object fails.
 */
#include "ui_win/port_autocomplete.h"

#include <objbase.h>
#include <shldisp.h>
#include <shlguid.h>

#include <atomic>

#include "platform/win32_text.h"

namespace orvel::ui::win {
namespace {

// The names as the COM string list auto-complete asks for.
class NameList final : public IEnumString {
  public:
    explicit NameList(std::vector<std::wstring> names) : names_(std::move(names)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumString)) {
            *out = static_cast<IEnumString*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object may be gone by the time it is returned.
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, LPOLESTR* out, ULONG* fetched) override {
        // COM lets the caller leave out the fetched count when it asks for a single name.
        if (out == nullptr || (count > 1 && fetched == nullptr)) {
            return E_POINTER;
        }
        ULONG n = 0;
        while (n < count && next_ < names_.size()) {
            const std::wstring& name = names_[next_];
            // The size includes the terminating null: "COM3" takes (4 + 1) * 2 = 10 bytes. The
            // caller frees each copy with CoTaskMemFree, so it must come from the COM allocator.
            const std::size_t bytes = (name.size() + 1) * sizeof(wchar_t);
            auto* copy = static_cast<LPOLESTR>(::CoTaskMemAlloc(bytes));
            if (copy == nullptr) {
                break;
            }
            std::copy(name.c_str(), name.c_str() + name.size() + 1, copy);
            out[n++] = copy;
            ++next_;
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        // With three names left and five asked for, three are returned with S_FALSE. Running out
        // of memory ends the same way, and the name not copied stays next in line.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        next_ += count;
        // Clamping keeps the position within the list, so a later Next finds nothing instead of
        // reading past the end.
        if (next_ > names_.size()) {
            next_ = names_.size();
            return S_FALSE;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumString** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        auto* copy = new NameList(names_);
        // The copy goes on from the same position, and its first reference belongs to the caller.
        copy->next_ = next_;
        *out = copy;
        return S_OK;
    }

  private:
    // Private, so that the object can be destroyed only through Release.
    ~NameList() = default;

    std::vector<std::wstring> names_;
    std::size_t next_ = 0;
    // Starts at 1 for whoever creates the object, which is why Attach releases the list after
    // handing it over.
    std::atomic<ULONG> refs_{1};
};

}  // namespace

PortAutoComplete::~PortAutoComplete() {
    if (complete_ != nullptr) {
        complete_->Release();
    }
}

bool PortAutoComplete::Attach(HWND edit, const std::vector<std::string>& names) {
    // A second Attach is refused, so the object held is not overwritten and leaked.
    if (edit == nullptr || names.empty() || complete_ != nullptr) {
        return false;
    }
    if (FAILED(::CoCreateInstance(CLSID_AutoComplete, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IAutoComplete2, reinterpret_cast<void**>(&complete_)))) {
        complete_ = nullptr;
        return false;
    }
    std::vector<std::wstring> wide;
    wide.reserve(names.size());
    for (const std::string& n : names) {
        wide.push_back(::serial::win32::Widen(n));
    }
    auto* list = new NameList(std::move(wide));
    const HRESULT hr = complete_->Init(edit, list, nullptr, nullptr);
    list->Release();  // the auto-complete holds its own reference
    if (FAILED(hr)) {
        // Resetting the pointer after a failed Init keeps the destructor from releasing it again
        // and lets Attach be tried once more.
        complete_->Release();
        complete_ = nullptr;
        return false;
    }
    complete_->SetOptions(ACO_AUTOSUGGEST | ACO_UPDOWNKEYDROPSLIST);
    return true;
}

}  // namespace orvel::ui::win
