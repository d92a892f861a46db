/*
 * Finds the addresses of a host and tries them one after another within a time limit, leaving the
 * actual calls to functions the caller passes in. LookUp runs the resolver on a detached thread
 * and shares a locked job with it; ConnectInTurn then divides the time left among the addresses.
 * Both watch the user's stop.
 */
#include "serial/rfc2217/NetSocket.h"
#include "platform/Clock.h"
#include "platform/Wait.h"

#include <mutex>
#include <thread>

namespace platform {
namespace {

// A lookup on its worker thread; whichever side finishes last frees it.
struct TLookupJob {
    // Guards the fields below, which the worker and the waiting thread both use.
    std::mutex Lock;
    bool Finished = false;
    bool Abandoned = false;
    int Result = 0;
    std::vector<TAddress> Found;
};

} // namespace

TConnectResult ConnectInTurn(std::size_t count, std::uint32_t start, std::uint32_t limitMs,
                             const std::function<TConnectResult(std::size_t index, std::uint32_t shareMs)>& attempt) {
    // With no addresses the loop is skipped, and the result is Other with an empty text.
    TConnectResult result;
    result.Failure = TConnectFailure::Other;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned subtraction stays right when the tick counter wraps.
        const std::uint32_t used = SystemTicks() - start;
        if (StopSignalled()) {
            result = {NO_SOCKET, TConnectFailure::Stopped, "stopped"};
            break;
        }
        if (used > limitMs) {
            result = {NO_SOCKET, TConnectFailure::NoAnswer, NoAnswerText(limitMs)};
            break;
        }
        // With 3000 ms and three addresses the first gets 1000; if it is refused after 10 ms, the
        // second gets 2990 / 2 = 1495. The check above keeps the subtraction from going below
        // zero.
        result = attempt(i, (limitMs - used) / std::uint32_t(count - i));
        // Tested before the stop, so that a socket already connected is handed over and not lost.
        if (result.Socket != NO_SOCKET)
            break;
        // The attempt knows only its share; the text names the whole limit.
        if (result.Failure == TConnectFailure::NoAnswer)
            result.SystemText = NoAnswerText(limitMs);
        if (StopSignalled()) {
            result = {NO_SOCKET, TConnectFailure::Stopped, "stopped"};
            break;
        }
    }
    return result;
}

std::string NoAnswerText(std::uint32_t limitMs) {
    return "no answer within " + std::to_string(limitMs) + " ms";
}

std::vector<TAddress> LookUp(const std::string& host, std::uint32_t limitMs, const TLookupCalls& calls,
                             TConnectResult& result) {
    if (std::vector<TAddress> numeric = calls.Numeric(host); !numeric.empty())
        return numeric;
    // Set in advance and left so even on success, so callers go by whether the returned list is
    // empty.
    result.Failure = TConnectFailure::NoSuchHost;
    std::string why;
    const std::shared_ptr<TLookupSignal> signal = calls.MakeSignal(why);
    if (!signal) {
        result.SystemText = "the name lookup of " + host + " could not start" + why;
        return {};
    }
    auto job = std::make_shared<TLookupJob>();
    // The captures are copies, which lets the worker outlive this call.
    std::thread([job, signal, host, resolve = calls.Resolve] {
        std::vector<TAddress> found;
        const int error = resolve(host, found);
        std::lock_guard<std::mutex> lock(job->Lock);
        if (!job->Abandoned) {
            job->Result = error;
            job->Found = std::move(found);
        }
        job->Finished = true;
        signal->Give();
    }).detach();
    signal->Wait(limitMs);
    std::lock_guard<std::mutex> lock(job->Lock);
    // The wait does not say why it ended, so Finished decides: an answer that came just as time
    // ran out is still used.
    if (!job->Finished) {
        job->Abandoned = true;
        if (StopSignalled()) {
            result.Failure = TConnectFailure::Stopped;
            result.SystemText = "stopped";
        } else {
            result.SystemText = "the name lookup of " + host + " took too long";
        }
        return {};
    }
    if (job->Result != 0)
        result.SystemText = host + ": " + calls.ErrorText(job->Result);
    // `lock` was declared after `job`, so the mutex is released before the job can be freed.
    return std::move(job->Found);
}

// Entries that are not numeric are dropped, so positions may differ from those in `addresses`.
std::vector<TAddress> NumericAddresses(const std::vector<std::string>& addresses, const TLookupCalls& calls) {
    std::vector<TAddress> found;
    for (const std::string& address : addresses)
        if (const std::vector<TAddress> list = calls.Numeric(address); !list.empty())
            found.push_back(list.front());
    return found;
}

} // namespace platform
