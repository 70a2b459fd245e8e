// bench-libs: app_services tavix_engine
// The device-control channel's cost per call: syncEnforcement requests sent by the app's client
// through the standard codec and the in-process messenger to a handler that decodes them and
// answers true, 100,000 calls per run, one after another (each awaits its answer, as the app does).
// Also the codec alone, to tell encoding from delivery.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/services/device_control/tavix_device_control_service.h"
#include "engine/method_channel.h"

namespace {

using namespace tavix;
using namespace tavix::engine;

constexpr int kCalls = 100'000;

EnforcementRequest typicalRequest() {
    EnforcementRequest r;
    r.enabled = true;
    r.blockedApps = {"chrome.exe", "steam.exe", "discord.exe", "slack.exe", "spotify.exe"};
    r.blockedSites = {"reddit.com", "youtube.com", "news.ycombinator.com"};
    r.bypassMinutes = 10;
    r.activeTaskTitle = "Write the quarterly report";
    r.reason = "Stay with your current task. This app can wait.";
    r.disciplineMode = "strict";
    r.focusSessionActive = true;
    return r;
}

class NoOpPlugin {
  public:
    explicit NoOpPlugin(BinaryMessenger* messenger) : channel_(messenger, "tavix/device_control") {
        channel_.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
            calls += call.argumentsMap() ? 1 : 0;
            result->success(true);
        });
    }
    long calls = 0;

  private:
    MethodChannel channel_;
};

QCoro::Task<int> sendMany(int n) {
    int accepted = 0;
    const EnforcementRequest request = typicalRequest();
    for (int i = 0; i < n; ++i) {
        auto pending = TavixDeviceControlService::syncEnforcement(request);
        accepted += co_await pending ? 1 : 0;
    }
    co_return accepted;
}

void BM_SyncEnforcementThroughChannel(benchmark::State& state) {
    InProcessMessenger messenger;
    NoOpPlugin plugin(&messenger);
    setDefaultBinaryMessenger(&messenger);
    for (auto _ : state) {
        int accepted = QCoro::waitFor(sendMany(kCalls));
        if (accepted != kCalls) state.SkipWithError("a call was not accepted");
    }
    setDefaultBinaryMessenger(nullptr);
    state.counters["calls"] = benchmark::Counter(static_cast<double>(plugin.calls));
    state.counters["time_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SyncEnforcementThroughChannel)->Unit(benchmark::kMillisecond)->Iterations(5);

// Encoding the call, decoding it on the serving side, encoding and decoding the answer.
void BM_SyncEnforcementCodecOnly(benchmark::State& state) {
    const EnforcementRequest r = typicalRequest();
    for (auto _ : state) {
        EncodableMap args = r.arguments();
        ByteList bytes =
            StandardMethodCodec::encodeMethodCall({"syncEnforcement", EncodableValue(std::move(args))});
        MethodCall call = StandardMethodCodec::decodeMethodCall(bytes);
        ByteList reply = StandardMethodCodec::encodeSuccessEnvelope(true);
        ReplyEnvelope env = StandardMethodCodec::decodeEnvelope(reply);
        benchmark::DoNotOptimize(call);
        benchmark::DoNotOptimize(env);
    }
}
BENCHMARK(BM_SyncEnforcementCodecOnly);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
