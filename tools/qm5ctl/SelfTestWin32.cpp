// The self-test's system side on Windows. The ticks come from the periodic
// timer the window's poll timer runs on (win32::TPeriodicTimer), through the
// same fallback chain and the same message waits as in the window; the
// window controls themselves stay out, since a console program should not
// load the GUI libraries.
#include "SelfTest.h"

#include "platform/Clock.h"
#include "platform/vcl/Messages.h"
#include "platform/vcl/PeriodicTimerWin32.h"

#include <windows.h>

#include <cstdio>
#include <optional>

namespace qm5ctl {
namespace {

// ntdll's functions, looked up, since the import libraries do not all have
// them; nullptr where the system lacks one.
template <class F> F Ntdll(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name))) : nullptr;
}

// Which way of the fallback chain the timer's ticks come.
const char* PathName(vcl::TTimerPath path) {
    switch (path) {
    case vcl::tpHighResolution:
        return "high-resolution waitable timer";
    case vcl::tpRaisedClock:
        return "waitable timer on the system tick raised to 1 ms";
    case vcl::tpWindowTimer:
        return "SetTimer on the system tick raised to 1 ms (the system refused waitable timers)";
    case vcl::tpStopped:
        break;
    }
    return "no timer: the system refused every kind";
}

class Win32SelfTest final : public SelfTestSystem {
public:
    std::uint64_t Micros() override { return platform::SystemMicros(); }

    void RunTicks(std::uint32_t periodMs, unsigned ticks, const std::function<void()>& onTick) override {
        unsigned done = 0;
        vcl::win32::TPeriodicTimer timer([&] {
            if (done < ticks) {
                ++done;
                onTick();
            }
        });
        running_ = &timer;
        // The ticks are messages: the driver's reads in them wait as the window's do.
        platform::SetWaitHook(&vcl::MessageLoopWaits);
        if (timer.Start(periodMs)) {
            const std::uint64_t giveUpUs = std::uint64_t(periodMs) * 1000u * 2u * ticks;
            const std::uint64_t start = platform::SystemMicros();
            while (done < ticks) {
                const std::uint64_t elapsed = platform::SystemMicros() - start;
                if (elapsed >= giveUpUs)
                    break;
                vcl::WaitForSignalOrMessages(vcl::NO_WAITABLE, std::uint32_t((giveUpUs - elapsed) / 1000u + 1));
            }
        }
        platform::SetWaitHook(nullptr);
        running_ = nullptr;
    }

    std::string TimerResolution() override {
        // The path and the resolution are those in force while the timer
        // runs: outside a run, a timer started for the asking tells them.
        std::optional<vcl::win32::TPeriodicTimer> asked;
        vcl::win32::TPeriodicTimer* timer = running_;
        if (!timer) {
            timer = &asked.emplace([] {});
            timer->Start(selftest::TickPeriodMs);
        }
        std::string text = PathName(timer->Path());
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
    vcl::win32::TPeriodicTimer* running_ = nullptr; // the ticks' timer while they run
};

} // namespace

std::unique_ptr<SelfTestSystem> MakeSelfTestSystem() {
    return std::make_unique<Win32SelfTest>();
}

} // namespace qm5ctl
