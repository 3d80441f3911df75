#include "ui/app_sampler.h"

namespace brisvane {
namespace {

// Outside Windows there is no Win32 desktop: no window has the foreground and no input is known, so the Windows
// sampler records nothing and counts idle time as use, as it does when the calls fail.
class UnavailableWin32SamplerApi : public Win32SamplerApi {
public:
    Handle foreground_window() override { return nullptr; }
    int window_text_length(Handle) override { return 0; }
    std::string window_text(Handle, int) override { return ""; }
    unsigned long window_process_id(Handle) override { return 0; }
    Handle open_process(unsigned long, bool, unsigned long) override { return nullptr; }
    std::optional<std::string> process_image_name(Handle, unsigned long, unsigned long) override {
        return std::nullopt;
    }
    void close_handle(Handle) override {}
    std::optional<std::uint32_t> last_input_tick() override { return std::nullopt; }
    std::uint32_t tick_count() override { return 0; }
};

} // namespace

Win32SamplerApi& system_win32_sampler_api() {
    static UnavailableWin32SamplerApi api;
    return api;
}

} // namespace brisvane
