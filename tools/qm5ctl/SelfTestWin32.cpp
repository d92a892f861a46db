// The self-test's system side on Windows. The ticks come from the system
// timer the window's poll timer runs on (win32::TPollTimer), waited for by
// the same waits as in the window; the window layer itself stays out, since
// a console program should not load the GUI libraries.
#include "SelfTest.h"

#include "platform/vcl/Messages.h"
#include "platform/vcl/PollTimerWin32.h"

#include <windows.h>

#include <cstdio>
#include <optional>

namespace qm5ctl {
namespace {

std::uint64_t CounterMicros() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return std::uint64_t(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::uint64_t count = std::uint64_t(now.QuadPart);
    return count / frequency * 1000000u + count % frequency * 1000000u / frequency;
}

// ntdll's functions, looked up, since the import libraries do not all have
// them; nullptr where the system lacks one.
template <class F> F Ntdll(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name))) : nullptr;
}

class Win32SelfTest final : public SelfTestSystem {
public:
    std::uint64_t Micros() override { return CounterMicros(); }

    void RunTicks(std::uint32_t periodMs, unsigned ticks, const std::function<void()>& onTick) override {
        vcl::win32::TPollTimer timer;
        highResolution_ = timer.HighResolution();
        unsigned done = 0;
        bool inTick = false;
        // As the window's timer: a tick due while the last one still runs
        // (its reading waits in the same loop) is dropped, never nested.
        vcl::win32::AddWaitHandler(timer.Handle(), [&] {
            if (inTick || done >= ticks)
                return;
            inTick = true;
            ++done;
            onTick();
            inTick = false;
        });
        timer.Start(periodMs);
        const std::uint64_t giveUpUs = std::uint64_t(periodMs) * 1000u * 2u * ticks;
        const std::uint64_t start = CounterMicros();
        while (done < ticks && timer.Handle()) {
            const std::uint64_t elapsed = CounterMicros() - start;
            if (elapsed >= giveUpUs)
                break;
            vcl::WaitForSignalOrMessages(vcl::NO_WAITABLE, std::uint32_t((giveUpUs - elapsed) / 1000u + 1));
        }
        timer.Stop();
        vcl::win32::RemoveWaitHandler(timer.Handle());
    }

    std::string TimerResolution() override {
        if (!highResolution_)
            highResolution_ = vcl::win32::TPollTimer().HighResolution();
        std::string text =
            *highResolution_ ? "high-resolution waitable timer" : "waitable timer with the system tick raised to 1 ms";
        using Query = LONG(NTAPI*)(PULONG, PULONG, PULONG);
        ULONG coarsest = 0, finest = 0, current = 0;
        auto query = Ntdll<Query>("NtQueryTimerResolution");
        if (query && query(&coarsest, &finest, &current) >= 0 && current) {
            char figures[120];
            std::snprintf(figures, sizeof figures,
                          "; system timer resolution %.3f ms now (finest %.3f ms, coarsest %.3f ms)",
                          double(current) / 1e4, double(finest) / 1e4, double(coarsest) / 1e4);
            text += figures;
        } else {
            text += "; the system does not tell its timer resolution";
        }
        return text;
    }

    std::string Version() override {
        // RtlGetVersion gives the real version; GetVersionEx gives what the
        // program's manifest declares it knows.
        using GetVersion = LONG(NTAPI*)(OSVERSIONINFOW*);
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof(version);
        std::string text = "Windows";
        if (auto get = Ntdll<GetVersion>("RtlGetVersion"); get && get(&version) >= 0) {
            // Windows 11 still calls itself 10.0; its builds start at 22000.
            const char* name = version.dwMajorVersion != 10 ? "" : version.dwBuildNumber >= 22000 ? " 11" : " 10";
            char figures[80];
            std::snprintf(figures, sizeof figures, *name ? "%s (%lu.%lu.%lu)" : "%s %lu.%lu.%lu", name,
                          version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
            text += figures;
        }
        SYSTEM_INFO system{};
        ::GetNativeSystemInfo(&system);
        text += system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? " x64"
                : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? " ARM64"
                                                                                : "";
        using WineVersion = const char*(CDECL*)();
        if (auto wine = Ntdll<WineVersion>("wine_get_version"))
            text += std::string(", under Wine ") + wine();
        return text;
    }

private:
    std::optional<bool> highResolution_; // of the timer the ticks ran on
};

} // namespace

std::unique_ptr<SelfTestSystem> MakeSelfTestSystem() {
    return std::make_unique<Win32SelfTest>();
}

} // namespace qm5ctl
